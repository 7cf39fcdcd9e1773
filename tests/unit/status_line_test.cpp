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
  EXPECT_EQ(format_rate(-5.0), "0 B/s");
}

TEST(Format, Durations) {
  const std::vector<std::pair<long long, std::string_view>> cases = {
      {0, "0:00"},       {7, "0:07"},       {65, "1:05"},          {3599, "59:59"},
      {3600, "1:00:00"}, {3723, "1:02:03"}, {1000000, "99:59:59"}, {-3, "0:00"},
  };
  for (const auto& [count, text] : cases) {
    EXPECT_EQ(format_duration(seconds(count)), text) << count;
  }
}

TEST(Format, PercentReachesHundredOnlyWhenDone) {
  EXPECT_EQ(percent_of(0, 10), 0U);
  EXPECT_EQ(percent_of(999, 1000), 99U);
  EXPECT_EQ(percent_of(1000, 1000), 100U);
  EXPECT_EQ(percent_of(0, 0), 100U);
  EXPECT_EQ(percent_of(18446744073709551614ULL, 18446744073709551615ULL), 99U);
  EXPECT_EQ(percent_of(9223372036854775807ULL, 18446744073709551615ULL), 49U);
}

TEST(Format, ControlCharactersNeverReachTheTerminal) {
  struct Case {
    std::string_view text;
    LineBreaks breaks;
    std::string_view shown;
  };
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
  EXPECT_EQ(keep_end("data/big.pak", 12), "data/big.pak");
  EXPECT_EQ(keep_end("data/big.pak", 10), "...big.pak");
  EXPECT_EQ(keep_end("d\xc3\xa9j\xc3\xa0/\xc3\xa9t\xc3\xa9", 6), "...\xc3\xa9t\xc3\xa9");
  EXPECT_EQ(keep_end("abcdef", 2), "..");
  EXPECT_EQ(display_width("\xc3\xa9t\xc3\xa9"), 3U);
}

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

TEST(StatusLine, FieldsGiveWayInOrderAsTheTerminalNarrows) {
  struct Case {
    std::size_t width;
    std::string_view line;
  };
  const std::vector<Case> cases = {
      {120, " 42%  [######.........]   210.0 MiB/500.0 MiB    12.5 MiB/s  ETA 0:24  files 2/7  "
            "data/textures/big.pak  61%"},
      {80, " 42%   210.0 MiB/500.0 MiB    12.5 MiB/s  ETA 0:24  files 2/7  ...s/big.pak  61%"},
      {60, " 42%    12.5 MiB/s  ETA 0:24  data/textures/big.pak  61%"},
      {40, " 42%    12.5 MiB/s  ETA 0:24"},
      {16, " 42%  ETA 0:24"},
      {8, "... 0:24"},
  };
  for (const Case& c : cases) {
    const std::string line = fit_download_line(midway(), c.width, Colour::off);
    EXPECT_EQ(line, c.line) << c.width;
    EXPECT_LE(display_width(line), c.width);
  }
}

TEST(StatusLine, NeverWiderThanTheTerminal) {
  DownloadLineFields status = midway();
  status.path = "\xc3\xa9/" + std::string(200, 'x');
  for (std::size_t width = 1; width <= 160; ++width) {
    EXPECT_LE(display_width(fit_download_line(status, width, Colour::off)), width) << width;
    EXPECT_LE(display_width(fit_phase_line("checking", "3/9", status.path, width, Colour::off)),
              width)
        << width;
  }
}

TEST(StatusLine, UnknownSpeedAndStalls) {
  DownloadLineFields status = midway();
  status.bytes_per_second.reset();
  EXPECT_EQ(fit_download_line(status, 40, Colour::off), " 42%            --  ETA --:--");
  status.stalled_for = seconds(75);
  EXPECT_EQ(fit_download_line(status, 40, Colour::off), " 42%  stalled 1:15  ...ures/big.pak  61%");
}

TEST(StatusLine, ColourOnlyWhenAskedAndNamesStayInert) {
  DownloadLineFields status = midway();
  status.path = "evil\x1b]0;title\x07.pak";
  const std::string plain = fit_download_line(status, 200, Colour::off);
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  EXPECT_NE(plain.find("evil?]0;title?.pak"), std::string::npos);
  const std::string coloured = fit_download_line(status, 200, Colour::on);
  EXPECT_NE(coloured.find("\x1b[1m 42%\x1b[0m"), std::string::npos);
  EXPECT_EQ(fit_phase_line("checking", "12/4567", "a/b.pak", 40, Colour::on),
            "\x1b[1mchecking 12/4567\x1b[0m  a/b.pak");
}

} // namespace
} // namespace ombrel::update
