#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ombrel::update {

enum class Colour { off, on };

// What the line shows while files download.
struct DownloadLineFields {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::optional<double> bytes_per_second;
  // Set while no byte has arrived for a while; shown instead of the speed.
  std::optional<std::chrono::seconds> stalled_for;
  std::uint64_t files_done = 0;
  std::uint64_t files_total = 0;
  std::string path;
  std::uint64_t file_done = 0;
  std::uint64_t file_size = 0;
};

// " 42% [#####.....]  210.0 MiB/500.0 MiB  12.3 MiB/s  ETA 0:24  files 2/7
// data/big.pak 61%", fitted into `width` columns: when the line is too wide
// the bar goes first, then the file count, the byte counts, the file and the
// speed; a long path keeps its end. Percent and ETA always stay.
[[nodiscard]] std::string fit_download_line(const DownloadLineFields& status, std::size_t width,
                                            Colour colour);

// "{label} {detail} {path}" for the stages without a byte count ("checking
// 12/4567 data/x.pak"), the path cut to fit from its start.
[[nodiscard]] std::string fit_phase_line(std::string_view label, std::string_view detail,
                                         std::string_view path, std::size_t width, Colour colour);

} // namespace ombrel::update
