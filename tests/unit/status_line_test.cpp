/*
 * Covers the text helpers a download status line is built from, then the lines themselves. The
 * helpers are byte sizes and rates in powers of 1024, durations, percentages, terminal_safe,
 * keep_end and display_width. fit_download_line takes DownloadLineFields, a terminal width and a
 * Colour setting, and returns a line never wider than that width. It drops fields in a fixed order
 * as the width shrinks and shortens the path by eliding its start or its middle. fit_phase_line
 * fits a phase name, a count and a path the same way, and count_of pads a count to the width of
 * its total so the layout stays put.
 */
#include <ombrel/tool/format.hpp>
#include <ombrel/update/status_line.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ombrel::update {

using tool::display_width;
using tool::format_bytes;
using tool::format_duration;
using tool::format_rate;
using tool::keep_end;
using tool::LineBreaks;
using tool::percent_of;
using tool::terminal_safe;

namespace {

using std::chrono::seconds;

TEST(Format, Bytes) {
  const std::vector<std::pair<std::uint64_t, std::string_view>> cases = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      // Just under a MiB would round to "1024.0 KiB".
      {1048575, "1.0 MiB"},
      {500ULL * 1024 * 1024, "500.0 MiB"},
      {4509715661ULL, "4.2 GiB"},
      {18446744073709551615ULL, "16.0 EiB"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(format_bytes(bytes), text) << bytes;
  }
  EXPECT_EQ(format_rate(12.9 * 1024 * 1024), "12.9 MiB/s");
  // A negative rate is shown as zero.
  EXPECT_EQ(format_rate(-5.0), "0 B/s");
}

TEST(Format, Durations) {
  // Under an hour m:ss, then h:mm:ss; 1,000,000 seconds is capped at 99:59:59, and a negative span
  // shows 0:00.
  const std::vector<std::pair<long long, std::string_view>> cases = {
      {0, "0:00"},       {7, "0:07"},       {65, "1:05"},          {3599, "59:59"},
      {3600, "1:00:00"}, {3723, "1:02:03"}, {1000000, "99:59:59"}, {-3, "0:00"},
  };
  for (const auto& [count, text] : cases) {
    EXPECT_EQ(format_duration(seconds(count)), text) << count;
  }
}

// Rounds down, so 999 of 1000 is 99, not 100; a total of 0 counts as done.
TEST(Format, PercentReachesHundredOnlyWhenDone) {
  EXPECT_EQ(percent_of(0, 10), 0U);
  EXPECT_EQ(percent_of(999, 1000), 99U);
  EXPECT_EQ(percent_of(1000, 1000), 100U);
  EXPECT_EQ(percent_of(0, 0), 100U);
  // These values would overflow a plain done * 100 in 64 bits, yet the answers still round down,
  // to 99 and 49.
  EXPECT_EQ(percent_of(18446744073709551614ULL, 18446744073709551615ULL), 99U);
  EXPECT_EQ(percent_of(9223372036854775807ULL, 18446744073709551615ULL), 49U);
}

TEST(Format, ControlCharactersNeverReachTheTerminal) {
  struct Case {
    std::string_view text;
    LineBreaks breaks;
    std::string_view shown;
  };
  // Each escape, tab, DEL and C1 control becomes one "?", whether it takes one byte or two, while
  // é passes. Without kept, \n and \r are replaced too, so "one\ntwo\r\n" gives three question
  // marks; with kept only \n survives. Bytes that form no valid character each give one "?", while
  // the four-byte emoji passes.
  const Case cases[] = {
      {"a\x1b[2Jb\tc\x7f\xc2\x9b"
       "d\xc3\xa9",
       LineBreaks::shown_as_others, "a?[2Jb?c??d\xc3\xa9"},
      {"one\ntwo\r\n", LineBreaks::shown_as_others, "one?two??"},
      // A report keeps its lines, and only them.
      {"Error: x /\x1b]0;T\x07\x1b[2J\n\nCaused by:\n\t\r\xc2\x85\n", LineBreaks::kept,
       "Error: x /?]0;T??[2J\n\nCaused by:\n???\n"},
      // Bytes of no character: a lone 0x9B is an escape of its own to an
      // eight-bit terminal, and so is one cut off from its lead byte.
      {"\x9b"
       "2J\x9b"
       "31mEVIL \xe2\x9b \xc3 \xf0\x9f\x98\x80 \xed\xa0\x80",
       LineBreaks::kept, "?2J?31mEVIL ?? ? \xf0\x9f\x98\x80 ???"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(terminal_safe(c.text, c.breaks), c.shown) << c.text;
  }
}

TEST(Format, KeepEndCutsAtCharacters) {
  // keep_end counts its "..." toward the width, so 10 columns keep the last 7; below 3 columns
  // only dots fit.
  EXPECT_EQ(keep_end("data/big.pak", 12), "data/big.pak");
  EXPECT_EQ(keep_end("data/big.pak", 10), "...big.pak");
  EXPECT_EQ(keep_end("d\xc3\xa9j\xc3\xa0/\xc3\xa9t\xc3\xa9", 6), "...\xc3\xa9t\xc3\xa9");
  EXPECT_EQ(keep_end("abcdef", 2), "..");
  // é counts as one column though it takes two bytes.
  EXPECT_EQ(display_width("\xc3\xa9t\xc3\xa9"), 3U);
}

// Worked numbers: 210 of 500 MiB is 42%; 290 MiB left at 12.5 MiB/s is 23.2 s, rounded up to ETA
// 0:24; 61 of 100 bytes of the current file gives 61%.
DownloadLineFields midway() {
  return {.done = 210 * 1024 * 1024,
          .total = 500 * 1024 * 1024,
          .bytes_per_second = 12.5 * 1024 * 1024,
          .stalled_for = std::nullopt,
          .files_done = 2,
          .files_total = 7,
          .path = "data/textures/big.pak",
          .file_done = 61,
          .file_size = 100};
}

// At 120 columns everything shows, with a 15-cell bar holding 6 marks for 42%. As the width
// shrinks, the bar and file count go first, then the byte totals, then the speed while the path is
// cut from its start. Then the path and file percent go, leaving percent and ETA. At 8 columns
// that line too is cut to its end behind "...".
TEST(StatusLine, FieldsGiveWayInOrderAsTheTerminalNarrows) {
  struct Case {
    std::size_t width;
    std::string_view line;
  };
  const std::vector<Case> cases = {
      {120, " 42%  [######.........]   210.0 MiB/500.0 MiB    12.5 MiB/s  ETA 0:24   files 2/7  "
            "data/textures/big.pak  61%"},
      {80, " 42%   210.0 MiB/500.0 MiB    12.5 MiB/s  ETA 0:24   data/textures/big.pak  61%"},
      {60, " 42%    12.5 MiB/s  ETA 0:24   data/textures/big.pak  61%"},
      {40, " 42%  ETA 0:24   \u2026/textures/big.pak  61%"},
      {30, " 42%  ETA 0:24"},
      {16, " 42%  ETA 0:24"},
      {8, "... 0:24"},
  };
  for (const Case& c : cases) {
    const std::string line = fit_download_line(midway(), c.width, Colour::off);
    EXPECT_EQ(line, c.line) << c.width;
    // Measured in columns, not bytes: the ellipsis takes three bytes in UTF-8 but one column.
    EXPECT_LE(display_width(line), c.width);
  }
}

// A name of wide characters takes two columns for each.
constexpr std::string_view k_wide_path =
    "data/\u65e5\u672c\u8a9e\u306e\u30d5\u30a1\u30a4\u30eb\u540d_"
    "\u30c6\u30af\u30b9\u30c1\u30e3_\u9ad8\u89e3\u50cf\u5ea6.pak";

TEST(StatusLine, NeverWiderThanTheTerminal) {
  // Three hard names: a long plain one, one of two-column characters, and one with combining
  // accents, each tried at every width from 1 to 160.
  const std::string paths[] = {
      "\xc3\xa9/" + std::string(200, 'x'),
      std::string(k_wide_path),
      // Combining accents, each after the letter it marks.
      "cafe\u0301/re\u0301sume\u0301-" + std::string(60, 'e') + "\u0301.txt",
  };
  for (const std::string& path : paths) {
    DownloadLineFields status = midway();
    status.path = path;
    for (std::size_t width = 1; width <= 160; ++width) {
      EXPECT_LE(display_width(fit_download_line(status, width, Colour::off)), width)
          << width << " " << path;
      EXPECT_LE(display_width(fit_phase_line("checking", "3/9", path, width, Colour::off)), width)
          << width << " " << path;
    }
  }
}

TEST(StatusLine, TheFileNameStaysReadableAsTheTerminalNarrows) {
  struct Case {
    std::string_view path;
    std::size_t width;
    std::string_view line;
  };
  // A path that fits shows whole. A longer one loses its directories and then has its base name
  // cut in the middle, keeping the extension. At 39 columns a short path keeps its end after "…/".
  const Case cases[] = {
      {"data/characters.pak", 79,
       " 42%   210.0 MiB/500.0 MiB    12.5 MiB/s  ETA 0:24   data/characters.pak  61%"},
      {"assets/models/characters_with_long_names.pak", 79,
       " 42%   210.0 MiB/500.0 MiB    12.5 MiB/s  ETA 0:24   characters\u2026_names.pak  61%"},
      {"assets/models/characters_with_long_names.pak", 39,
       " 42%  ETA 0:24   characte\u2026ames.pak  61%"},
      {"data/characters.pak", 39, " 42%  ETA 0:24   \u2026/characters.pak  61%"},
      // Wide characters are cut whole: a column stays empty rather than
      // show half of one.
      {k_wide_path, 69,
       " 42%    12.5 MiB/s  ETA 0:24   \u65e5\u672c\u8a9e\u306e\u30d5\u30a1\u30a4\u30eb"
       "\u2026\u30e3_\u9ad8\u89e3\u50cf\u5ea6.pak  61%"},
      {k_wide_path, 39, " 42%  ETA 0:24   \u65e5\u672c\u8a9e\u306e\u2026\u50cf\u5ea6.pak  61%"},
      // A name of one column too many for an even split of wide cells.
      {k_wide_path, 40, " 42%  ETA 0:24   \u65e5\u672c\u8a9e\u306e\u2026\u50cf\u5ea6.pak  61%"},
  };
  for (const Case& c : cases) {
    DownloadLineFields status = midway();
    status.path = c.path;
    EXPECT_EQ(fit_download_line(status, c.width, Colour::off), c.line) << c.path << " " << c.width;
  }
}

// Which fields show, and where each stands, depends on the width and the
// totals alone: a count that gains a digit, a speed or a time left that
// changes, moves nothing.
TEST(StatusLine, CountsChangingKeepTheLayout) {
  for (const std::string_view path : {std::string_view("a.pak"), k_wide_path}) {
    for (std::size_t width = 20; width <= 140; ++width) {
      std::optional<std::size_t> first_width;
      // Counts chosen to cross digit boundaries, 9 to 10 and 99 to 100, against a total of 153.
      for (const std::uint64_t files_done : {0, 9, 10, 99, 100, 153}) {
        for (const std::uint64_t done : {0ULL, 1023ULL, 1024ULL * 1000, 499ULL * 1024 * 1024}) {
          // Each fast enough for a time left under the hour.
          for (const double speed : {200.0 * 1024, 900.0 * 1024, 300.0 * 1024 * 1024}) {
            DownloadLineFields status = midway();
            status.files_done = files_done;
            status.files_total = 153;
            status.done = done;
            status.bytes_per_second = speed;
            status.path = path;
            const std::string line = fit_download_line(status, width, Colour::off);
            // The time left at the line's end moves nothing when it changes.
            const std::size_t eta = line.rfind("ETA ");
            const bool eta_last =
                eta != std::string::npos && line.find("  ", eta) == std::string::npos;
            const std::size_t shown = display_width(eta_last ? line.substr(0, eta) : line);
            // The first combination sets the width every other one must match for this path and
            // terminal width.
            if (!first_width) {
              first_width = shown;
            }
            EXPECT_EQ(shown, *first_width)
                << width << " " << files_done << " " << done << " " << speed << " " << path;
          }
        }
      }
    }
  }
}

TEST(StatusLine, CountsKeepTheWidthOfTheirTotal) {
  // The done count is padded with spaces to the total's digits, so 7 of 153 becomes "  7/153".
  EXPECT_EQ(count_of(7, 153), "  7/153");
  EXPECT_EQ(count_of(153, 153), "153/153");
  EXPECT_EQ(count_of(0, 0), "0/0");
}

TEST(StatusLine, UnknownSpeedAndStalls) {
  DownloadLineFields status = midway();
  // With no speed known, the speed shows "--" and the ETA "--:--", padded so they keep their
  // places.
  status.bytes_per_second.reset();
  EXPECT_EQ(fit_download_line(status, 60, Colour::off),
            " 42%            --  ETA --:--  data/textures/big.pak  61%");
  // A stall of 75 s replaces speed and ETA with "stalled 1:15".
  status.stalled_for = seconds(75);
  EXPECT_EQ(fit_download_line(status, 40, Colour::off), " 42%  stalled 1:15  \u2026/big.pak  61%");
}

TEST(StatusLine, ColourOnlyWhenAskedAndNamesStayInert) {
  DownloadLineFields status = midway();
  // A path holding an escape sequence and a BEL.
  status.path = "evil\x1b]0;title\x07.pak";
  const std::string plain = fit_download_line(status, 200, Colour::off);
  // With colour off no escape byte reaches the line, and the name's ESC and BEL show as "?".
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  EXPECT_NE(plain.find("evil?]0;title?.pak"), std::string::npos);
  const std::string coloured = fit_download_line(status, 200, Colour::on);
  // With colour on, the percent is wrapped in bold and reset codes, and fit_phase_line bolds the
  // phase and count together.
  EXPECT_NE(coloured.find("\x1b[1m 42%\x1b[0m"), std::string::npos);
  EXPECT_EQ(fit_phase_line("checking", "12/4567", "a/b.pak", 40, Colour::on),
            "\x1b[1mchecking 12/4567\x1b[0m  a/b.pak");
}

} // namespace
} // namespace ombrel::update
