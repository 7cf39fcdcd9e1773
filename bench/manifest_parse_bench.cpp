// Parses a generated manifest of 100,000 files with
// manifest_envelope_from_slice and, on the same bytes, with Python's json
// module as a peer, interleaving the two, and reports median times and ratios.
//
//   manifest_parse_bench [rounds]
//
// Both sides run as fresh processes on the same file, as the patcher parses
// one manifest per run; repeated parses in one process would measure an
// aged heap instead.
#include <ombrel/core/json.hpp>
#include <ombrel/core/manifest.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// parse_once requires exactly this many files back, so the generator must produce exactly this
// many entries.
constexpr std::size_t k_file_count = 100'000;

// Deterministic, so every run measures the same document.
class SplitMix {
public:
  // The output depends only on the state, which starts at 42, so every run yields the same
  // sequence and the same document.
  std::uint64_t next() {
    std::uint64_t z = (m_state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30U)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27U)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31U);
  }
  // A value in [0, bound) by remainder; `bound` must not be zero.
  std::size_t below(std::size_t bound) { return static_cast<std::size_t>(next() % bound); }

private:
  std::uint64_t m_state = 42;
};

// Sixty-four lower-case hex digits, the length of a SHA-256 digest, taken from four draws of 16
// nibbles each, low nibble first.
std::string hex_digest(SplitMix& random) {
  static constexpr char k_hex[] = "0123456789abcdef";
  std::string digest;
  while (digest.size() < 64) {
    std::uint64_t bits = random.next();
    for (int i = 0; i < 16; ++i, bits >>= 4U) {
      digest.push_back(k_hex[bits & 0xFU]);
    }
  }
  return digest;
}

// A game-like tree: a few top folders, two or three levels of sub folders,
// file names with numbers and common extensions.
ombrel::Manifest generate_manifest() {
  static constexpr std::array<std::string_view, 6> k_tops = {"bin",    "content",      "data",
                                                             "engine", "localization", "plugins"};
  static constexpr std::array<std::string_view, 8> k_parts = {
      "textures", "meshes", "audio", "shaders", "maps", "characters", "ui", "effects"};
  static constexpr std::array<std::string_view, 6> k_extensions = {".pak", ".bin",  ".dds",
                                                                   ".ogg", ".json", ".dylib"};
  SplitMix random;
  // Fixed header values, so only the file list comes from the generator.
  ombrel::Manifest manifest{.schema = 1,
                            .app_id = "bench-game",
                            .channel = "live",
                            .version = "2024.11.3-build.18211",
                            .created_unix = 1'731'000'000,
                            .files = {}};
  // The test is on the size, not on the number of draws, so a draw that adds no entry is simply
  // followed by another.
  while (manifest.files.size() < k_file_count) {
    std::string path(k_tops[random.below(k_tops.size())]);
    // One to three sub folders, giving paths shaped like "data/audio_7/ui_12/asset_48213.ogg".
    const std::size_t depth = 1 + random.below(3);
    for (std::size_t level = 0; level < depth; ++level) {
      path += '/';
      path += k_parts[random.below(k_parts.size())];
      path += '_' + std::to_string(random.below(40));
    }
    path += "/asset_" + std::to_string(random.below(1'000'000));
    path += k_extensions[random.below(k_extensions.size())];
    // Sizes fall below 50,000,000 bytes, and about one file in 20 is executable.
    manifest.files.emplace(std::move(path),
                           ombrel::ManifestFile{.size = random.below(50'000'000),
                                                .sha256 = hex_digest(random),
                                                .executable = random.below(20) == 0});
  }
  return manifest;
}

std::string envelope_document(const ombrel::Manifest& manifest) {
  std::string out;
  ombrel::json::Writer writer(out, ombrel::json::Style::compact);
  writer.begin_object();
  writer.key("manifest");
  write_json(writer, manifest);
  writer.key("signature");
  writer.begin_object();
  writer.member("algorithm", "ed25519");
  // The two values are 44 and 88 characters long, the base64 lengths of 32 and 64 bytes.
  writer.member("public_key", std::string(43, 'A') + "=");
  writer.member("signature", std::string(86, 'A') + "==");
  writer.end_object();
  writer.end_object();
  out.push_back('\n');
  return out;
}

using Clock = std::chrono::steady_clock;

// Overload for steady-clock differences; the one below converts rusage processor times.
double milliseconds(std::chrono::nanoseconds elapsed) {
  return std::chrono::duration<double, std::milli>(elapsed).count();
}

double milliseconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
}

// Exits with status 1, so a failing child also fails the parent's exit-status check in run.
[[noreturn]] void die(const std::string& what) {
  std::cerr << "manifest_parse_bench: " << what << '\n';
  std::exit(1);
}

// The child mode: parse the file on standard input once in this fresh
// process and print the time the call took, in milliseconds.
int parse_once() {
  // All of standard input is read before the clock starts, so the printed time covers the parse
  // call alone.
  std::string document;
  std::array<char, 1 << 16> buffer{};
  ssize_t count = 0;
  while ((count = read(0, buffer.data(), buffer.size())) > 0) {
    document.append(buffer.data(), static_cast<std::size_t>(count));
  }
  const auto start = Clock::now();
  const auto envelope = ombrel::manifest_envelope_from_slice(std::as_bytes(std::span(document)));
  const double elapsed = milliseconds(Clock::now() - start);
  // The count check catches a parse that succeeds but loses entries.
  if (!envelope || envelope->manifest.files.size() != k_file_count) {
    die("manifest_envelope_from_slice failed on the generated document");
  }
  // Three decimals on a line of its own, which the parent reads back with std::stod.
  std::printf("%.3f\n", elapsed);
  return 0;
}

struct Run {
  double wall_ms;
  double cpu_ms; // user + system time of the child
  std::string output;
};

// Runs a command with `input` as its standard input and returns its times
// and what it printed. Each run is a fresh process, as in real use.
Run run(const std::vector<std::string>& command, const std::filesystem::path& input) {
  std::array<int, 2> pipe_fds{};
  if (pipe(pipe_fds.data()) != 0) {
    die("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard input is opened from the file, so the reading happens, and is counted, in
  // the child.
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  // The child drops its copy of the pipe's read end and keeps only the write end as standard
  // output.
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  std::vector<char*> argv;
  for (const std::string& word : command) {
    argv.push_back(const_cast<char*>(word.c_str()));
  }
  argv.push_back(nullptr);
  pid_t pid = 0;
  // Started before the spawn, so wall time includes process start-up and exit.
  const auto start = Clock::now();
  // posix_spawnp searches PATH, which finds "python3"; the benchmark's own path is absolute.
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    die("cannot start " + command[0]);
  }
  posix_spawn_file_actions_destroy(&actions);
  // The parent must close its write end, or the read loop below would never see end of file while
  // the parent itself still held a writer.
  close(pipe_fds[1]);
  std::string output;
  std::array<char, 256> buffer{};
  ssize_t count = 0;
  while ((count = read(pipe_fds[0], buffer.data(), buffer.size())) > 0) {
    output.append(buffer.data(), static_cast<std::size_t>(count));
  }
  close(pipe_fds[0]);
  int status = 0;
  rusage usage{};
  // wait4 returns this child's own resource usage, so processor time excludes the parent and the
  // other runs; a signal or a nonzero exit ends the benchmark.
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    die(command[0] + " failed");
  }
  const double wall = milliseconds(Clock::now() - start);
  return Run{wall, milliseconds(usage.ru_utime) + milliseconds(usage.ru_stime), output};
}

// Taken by value so sorting leaves the caller's series alone: 9 times give index 4, while 4 times
// average indexes 1 and 2. Callers always pass at least one time, because rounds is at least 1.
double median(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  const std::size_t middle = times.size() / 2;
  return times.size() % 2 == 1 ? times[middle] : (times[middle - 1] + times[middle]) / 2;
}

// A file that is removed when the benchmark ends.
class TemporaryFile {
public:
  // mkstemp only reserves a unique name; the contents are written through a fresh stream on the
  // path.
  explicit TemporaryFile(std::string_view contents) {
    std::string pattern = (std::filesystem::temp_directory_path() / "ombrel-bench-XXXXXX").string();
    const int fd = mkstemp(pattern.data());
    if (fd < 0) {
      die("mkstemp failed");
    }
    close(fd);
    m_path = pattern;
    std::ofstream(m_path, std::ios::binary)
        .write(contents.data(), static_cast<std::streamsize>(contents.size()));
  }
  ~TemporaryFile() { std::filesystem::remove(m_path); }
  // Not copyable, so only one object removes the file.
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return m_path; }

private:
  std::filesystem::path m_path;
};

struct Series {
  std::vector<double> wall;
  std::vector<double> cpu;
  void add(const Run& r) {
    wall.push_back(r.wall_ms);
    cpu.push_back(r.cpu_ms);
  }
};

} // namespace

int main(int argc, char** argv) {
  // Child mode: the benchmark starts its own binary with this flag for each of its own runs.
  if (argc > 1 && std::string_view(argv[1]) == "--parse-once") {
    return parse_once();
  }
  // atoi yields 0 for text that is not a number, which is raised to 1; the default is 9 rounds.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  const std::string document = envelope_document(generate_manifest());
  const TemporaryFile file(document);
  // The path of the running binary, read from /proc, so the child is this very program.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::vector<std::string> ours_command = {self, "--parse-once"};
  const std::vector<std::string> python_command = {"python3", "-c",
                                                   "import json,sys; json.load(sys.stdin)"};
  // Interpreter start-up and reading the input as text, without parsing.
  const std::vector<std::string> python_startup_command = {"python3", "-c",
                                                           "import json,sys; sys.stdin.read()"};

  std::vector<double> ours_call;
  Series ours;
  Series python;
  Series python_startup;
  // Each round runs all three commands in turn, so drift in machine load spreads over all three
  // series.
  for (int round = 0; round < rounds; ++round) {
    const Run run_ours = run(ours_command, file.path());
    ours.add(run_ours);
    // The child's own measurement of the call alone, without start-up or reading.
    ours_call.push_back(std::stod(run_ours.output));
    python.add(run(python_command, file.path()));
    python_startup.add(run(python_startup_command, file.path()));
  }

  const double call = median(ours_call);
  // Subtracting start-up and reading isolates json.load: 900 ms with parsing and 150 ms without
  // leave 750 ms.
  const double python_parse = median(python.wall) - median(python_startup.wall);
  std::printf("manifest of %zu files, %.1f MB; medians of %d interleaved rounds, each run a fresh "
              "process\n",
              k_file_count, static_cast<double>(document.size()) / 1e6, rounds);
  std::printf("%-50s %9s %9s\n", "", "wall ms", "cpu ms");
  std::printf("%-50s %9.1f %9.1f\n", "our process (read + manifest_envelope_from_slice)",
              median(ours.wall), median(ours.cpu));
  std::printf("%-50s %9.1f %9.1f\n", "python3 process (json.load(sys.stdin))", median(python.wall),
              median(python.cpu));
  std::printf("%-50s %9.1f %9.1f\n", "python3 process, start-up and read only",
              median(python_startup.wall), median(python_startup.cpu));
  std::printf("%-50s %9.1f\n", "manifest_envelope_from_slice call", call);
  std::printf("%-50s %9.1f\n", "python3 json.load less start-up and read", python_parse);
  std::printf("ratio python/ours, whole process: wall %.2f, cpu %.2f\n",
              median(python.wall) / median(ours.wall), median(python.cpu) / median(ours.cpu));
  // Above 1 means manifest_envelope_from_slice parses faster than json.load.
  std::printf("ratio python/ours, parsing alone: %.2f\n", python_parse / call);
  return 0;
}
