// Scanning speed of the delta chunker (gear rolling hash and XXH3-128 per
// chunk, as a client scans its local file) against `openssl dgst -sha256` on
// the same file, both from the page cache, in alternating rounds; reports the
// best round of each, their ratio, this process's peak memory and the size of
// the file's chunk index.
//
//   chunk_scan_bench FILE [rounds, default 5]

#include <ombrel/core/posix_file.hpp>
#include <ombrel/delta/chunk_index.hpp>

#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

template <class Run>
double seconds_of(Run run) {
  const auto start = Clock::now();
  run();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string shell_quoted(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) {
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

// Processor time (user and system) of this process or of its ended children.
double cpu_seconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double peak_rss_mib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: chunk_scan_bench FILE [rounds]\n");
    return 2;
  }
  const std::filesystem::path file = argv[1];
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 5;
  const auto size = std::filesystem::file_size(file);
  const auto params = ombrel::delta::chunk_params_for(size);

  std::vector<ombrel::delta::Chunk> chunks;
  const auto scan = [&] {
    const auto fd = ombrel::open_fd(file, O_RDONLY);
    auto result =
        fd ? ombrel::delta::chunk_file(*fd, params, file)
           : ombrel::Result<std::vector<ombrel::delta::Chunk>>(std::unexpected(fd.error()));
    if (!result) {
      std::fprintf(stderr, "scan failed: %s\n", result.error().message().c_str());
      std::exit(1);
    }
    chunks = std::move(*result);
  };
  const std::string peer = "openssl dgst -sha256 " + shell_quoted(file.native()) + " >/dev/null";
  scan(); // loads the page cache
  double ours = 1e300;
  double theirs = 1e300;
  double our_cpu = 1e300;
  double their_cpu = 1e300;
  for (int round = 0; round < rounds; ++round) {
    const double our_cpu_before = cpu_seconds(RUSAGE_SELF);
    ours = std::min(ours, seconds_of(scan));
    our_cpu = std::min(our_cpu, cpu_seconds(RUSAGE_SELF) - our_cpu_before);
    const double their_cpu_before = cpu_seconds(RUSAGE_CHILDREN);
    theirs = std::min(theirs, seconds_of([&] {
                        if (std::system(peer.c_str()) != 0) {
                          std::fprintf(stderr, "openssl failed\n");
                          std::exit(1);
                        }
                      }));
    their_cpu = std::min(their_cpu, cpu_seconds(RUSAGE_CHILDREN) - their_cpu_before);
  }
  const ombrel::delta::ChunkIndex index{
      .blob_size = size, .blob_sha256 = std::string(64, '0'), .params = params, .chunks = chunks};
  const auto index_bytes = ombrel::delta::write_chunk_index(index);
  if (!index_bytes) {
    std::fprintf(stderr, "index failed: %s\n", index_bytes.error().message().c_str());
    return 1;
  }

  const double mib = static_cast<double>(size) / (1024.0 * 1024.0);
  const double index_mib = static_cast<double>(index_bytes->size()) / (1024.0 * 1024.0);
  const double rss = peak_rss_mib();
  std::printf("file            %.1f MiB, chunks avg %u (min %u, max %u), best of %d rounds\n", mib,
              params.avg_size, params.min_size, params.max_size, rounds);
  std::printf("chunker+XXH3    %8.1f MiB/s\n", mib / ours);
  std::printf("openssl dgst    %8.1f MiB/s\n", mib / theirs);
  std::printf("speed ratio     %8.3f (chunker / openssl, wall time; target >= 0.8)\n",
              theirs / ours);
  // On a shared machine processor time says more than the clock on the wall.
  std::printf("cpu ratio       %8.3f (chunker / openssl, processor time: %.3f s / %.3f s)\n",
              their_cpu / our_cpu, our_cpu, their_cpu);
  std::printf("chunks          %zu, mean %.0f bytes\n", chunks.size(),
              static_cast<double>(size) / static_cast<double>(chunks.size()));
  std::printf("index           %zu bytes, %.3f%% of the file (target <= 0.5%%)\n",
              index_bytes->size(), 100.0 * index_mib / mib);
  std::printf("peak RSS        %.1f MiB (limit 16 MiB + 2 x index = %.1f MiB)\n", rss,
              16.0 + 2.0 * index_mib);
  return 0;
}
