// Throughput of sha256_file against `openssl dgst -sha256` on the same file,
// both reading from the page cache, in alternating rounds; reports the best
// round of each and their ratio.
//
//   hash_bench [size in MiB, default 1024] [rounds, default 5]

#include <ombrel/core/fsutil.hpp>
#include <ombrel/core/posix_file.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Wall time of one call to `run`, on the steady clock so that clock adjustments during a round
// cannot distort it.
template <class Run>
double seconds_of(Run run) {
  const auto start = Clock::now();
  run();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Writes `mebibytes` blocks of 1 MiB from a generator seeded with 42, so every run hashes the same
// contents; returns false at the first failed open or write.
bool fill_file(const std::filesystem::path& path, std::size_t mebibytes) {
  std::vector<std::byte> block(1 << 20);
  std::mt19937_64 random(42);
  // No O_CREAT: the file must already exist, which the mkstemp call in main ensures.
  const auto fd = ombrel::open_fd(path, O_WRONLY | O_TRUNC);
  if (!fd) {
    return false;
  }
  for (std::size_t i = 0; i < mebibytes; ++i) {
    for (std::byte& b : block) {
      // Each byte keeps the low 8 bits of one 64-bit draw.
      b = static_cast<std::byte>(random());
    }
    if (!ombrel::write_all(*fd, block)) {
      return false;
    }
  }
  return true;
}

} // namespace

int main(int argc, char** argv) {
  const std::size_t mebibytes = argc > 1 ? std::stoul(argv[1]) : 1024;
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 5;

  std::string pattern = (std::filesystem::temp_directory_path() / "hash-bench-XXXXXX").string();
  // mkstemp creates a unique file by rewriting the XXXXXX of `pattern` in place, hence the mutable
  // string; its descriptor is closed because fill_file reopens the file by path.
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) {
    std::perror("mkstemp");
    return 1;
  }
  ::close(fd);
  const std::filesystem::path file = pattern;
  if (!fill_file(file, mebibytes)) {
    std::fprintf(stderr, "cannot write %s\n", file.c_str());
    std::filesystem::remove(file);
    return 1;
  }

  const std::string peer = "openssl dgst -sha256 " + file.native() + " >/dev/null";
  std::string digest;
  double ours = 1e300;
  double theirs = 1e300;
  // An untimed first hash reads the file into the page cache, so every timed round measures cached
  // reads; a failure here skips the loop.
  bool ok = static_cast<bool>(ombrel::sha256_file(file)); // loads the page cache
  // Each round times ours and then openssl, so slow drift hits both; the minimum is kept, and
  // 1e300 makes the first round always replace it.
  for (int round = 0; ok && round < rounds; ++round) {
    ours = std::min(ours, seconds_of([&] {
                      const auto result = ombrel::sha256_file(file);
                      ok = ok && result.has_value();
                    }));
    theirs = std::min(theirs, seconds_of([&] { ok = ok && std::system(peer.c_str()) == 0; }));
  }
  // Removed before `ok` is checked, so a failed run also deletes the file.
  std::filesystem::remove(file);
  if (!ok) {
    std::fprintf(stderr, "hashing failed\n");
    return 1;
  }

  const double size = static_cast<double>(mebibytes);
  std::printf("file           %zu MiB, best of %d rounds\n", mebibytes, rounds);
  std::printf("sha256_file    %8.1f MiB/s\n", size / ours);
  std::printf("openssl dgst   %8.1f MiB/s\n", size / theirs);
  // Both throughputs divide the same size, so this time ratio is their throughput ratio: ours 0.5
  // s and openssl 0.4 s gives 0.8.
  std::printf("ratio          %8.3f (sha256_file throughput / openssl dgst throughput)\n",
              theirs / ours);
  return 0;
}
