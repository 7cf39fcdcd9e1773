// Parses a generated manifest of 100,000 files with
// manifest_envelope_from_slice and, on the same bytes, with Python's json
// module as a peer, interleaving the two, and reports median times and ratios.
//
//   manifest_parse_bench [rounds]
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
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t k_file_count = 100'000;

// Deterministic, so every run measures the same document.
class SplitMix {
public:
  std::uint64_t next() {
    std::uint64_t z = (m_state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30U)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27U)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31U);
  }
  std::size_t below(std::size_t bound) { return static_cast<std::size_t>(next() % bound); }

private:
  std::uint64_t m_state = 42;
};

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
  ombrel::Manifest manifest{.schema = 1,
                            .app_id = "bench-game",
                            .channel = "live",
                            .version = "2024.11.3-build.18211",
                            .created_unix = 1'731'000'000,
                            .files = {}};
  while (manifest.files.size() < k_file_count) {
    std::string path(k_tops[random.below(k_tops.size())]);
    const std::size_t depth = 1 + random.below(3);
    for (std::size_t level = 0; level < depth; ++level) {
      path += '/';
      path += k_parts[random.below(k_parts.size())];
      path += '_' + std::to_string(random.below(40));
    }
    path += "/asset_" + std::to_string(random.below(1'000'000));
    path += k_extensions[random.below(k_extensions.size())];
    manifest.files.emplace(std::move(path),
                           ombrel::ManifestFile{.size = random.below(50'000'000),
                                                .sha256 = hex_digest(random),
                                                .executable = random.below(20) == 0});
  }
  return manifest;
}

std::string envelope_document(const ombrel::Manifest& manifest) {
  std::string out;
  ombrel::json::Writer writer(out, ombrel::json::Style::pretty);
  writer.begin_object();
  writer.key("manifest");
  write_json(writer, manifest);
  writer.key("signature");
  writer.begin_object();
  writer.member("algorithm", "ed25519");
  writer.member("public_key", std::string(43, 'A') + "=");
  writer.member("signature", std::string(86, 'A') + "==");
  writer.end_object();
  writer.end_object();
  out.push_back('\n');
  return out;
}

using Clock = std::chrono::steady_clock;

double milliseconds_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double time_ours(std::string_view document) {
  const auto start = Clock::now();
  const auto envelope = ombrel::manifest_envelope_from_slice(std::as_bytes(std::span(document)));
  const double elapsed = milliseconds_since(start);
  if (!envelope || envelope->manifest.files.size() != k_file_count) {
    std::cerr << "manifest_envelope_from_slice failed on the generated document\n";
    std::exit(1);
  }
  return elapsed;
}

double time_command(const std::string& command) {
  const auto start = Clock::now();
  if (std::system(command.c_str()) != 0) {
    std::cerr << "failed: " << command << '\n';
    std::exit(1);
  }
  return milliseconds_since(start);
}

double median(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  const std::size_t middle = times.size() / 2;
  return times.size() % 2 == 1 ? times[middle] : (times[middle - 1] + times[middle]) / 2;
}

// A file that is removed when the benchmark ends.
class TemporaryFile {
public:
  explicit TemporaryFile(std::string_view contents) {
    std::string pattern = (std::filesystem::temp_directory_path() / "ombrel-bench-XXXXXX").string();
    const int fd = mkstemp(pattern.data());
    if (fd < 0) {
      std::perror("mkstemp");
      std::exit(1);
    }
    close(fd);
    m_path = pattern;
    std::ofstream(m_path, std::ios::binary)
        .write(contents.data(), static_cast<std::streamsize>(contents.size()));
  }
  ~TemporaryFile() { std::filesystem::remove(m_path); }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return m_path; }

private:
  std::filesystem::path m_path;
};

} // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const std::string document = envelope_document(generate_manifest());
  const TemporaryFile file(document);
  const std::string input = " < '" + file.path().string() + "'";
  const std::string python_parse = "python3 -c 'import json,sys; json.load(sys.stdin)'" + input;
  // Interpreter start-up and reading the input, without parsing it.
  const std::string python_read = "python3 -c 'import json,sys; sys.stdin.read()'" + input;

  std::vector<double> ours;
  std::vector<double> python;
  std::vector<double> python_startup;
  for (int round = 0; round < rounds; ++round) {
    ours.push_back(time_ours(document));
    python.push_back(time_command(python_parse));
    python_startup.push_back(time_command(python_read));
  }

  const double ours_ms = median(ours);
  const double python_ms = median(python);
  const double python_parse_ms = python_ms - median(python_startup);
  std::printf("manifest: %zu files, %.1f MB, %d rounds, medians:\n", k_file_count,
              static_cast<double>(document.size()) / 1e6, rounds);
  std::printf("  manifest_envelope_from_slice      %8.1f ms\n", ours_ms);
  std::printf("  python3 json.load (whole process) %8.1f ms  ratio %.2f\n", python_ms,
              python_ms / ours_ms);
  std::printf("  python3 json.load (less start-up) %8.1f ms  ratio %.2f\n", python_parse_ms,
              python_parse_ms / ours_ms);
  return 0;
}
