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

// "{done}/{total}" with `done` as wide as `total`, so a count gaining a digit
// moves nothing after it: "  7/153".
[[nodiscard]] std::string count_of(std::uint64_t done, std::uint64_t total);

// " 42% [#####.....]  210.0 MiB/500.0 MiB  12.3 MiB/s  ETA 0:24  files 2/7
// data/big.pak 61%", fitted into `width` columns: when the line is too wide
// the bar goes first, then the file count, the byte counts, the speed and the
// file. A path too long keeps its end as far as that shows the whole file
// name, else the name keeps its start and its end with the extension.
// Which fields show follows from the width and the totals alone, never from
// a count or the current name, so the layout holds still through a run.
// Percent and ETA always stay.
[[nodiscard]] std::string fit_download_line(const DownloadLineFields& status, std::size_t width,
                                            Colour colour);

// "{label} {detail} {path}" for the stages without a byte count ("checking
// 12/4567 data/x.pak"), the path cut to fit as in the download line.
[[nodiscard]] std::string fit_phase_line(std::string_view label, std::string_view detail,
                                         std::string_view path, std::size_t width, Colour colour);

} // namespace ombrel::update
