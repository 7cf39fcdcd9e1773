#include <ombrel/tool/redrawn_line.hpp>

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace ombrel::tool {
namespace {

// What a frame puts in the terminal's cells: its text without carriage
// returns and control sequences.
std::string cells_written(const std::string& frame) {
  static const std::regex k_controls("\x1b(\\[[0-9;]*[A-Za-z]|[78])|\r|\n");
  return std::regex_replace(frame, k_controls, "");
}

struct Frame {
  std::string text;
  std::size_t width; // the columns the terminal leaves the line
  std::string cells; // what the frame writes over the line
};

// A terminal narrowed since the last frame may not have its width any more:
// no frame writes past the width the terminal has now.
TEST(RedrawnLine, FramesNeverCoverMoreThanTheTerminalHasNow) {
  struct Case {
    Erase erase;
    std::vector<Frame> frames;
  };
  const Case cases[] = {
      // Erased by sequence: each frame writes its own text alone.
      {Erase::by_sequence,
       {{std::string(99, 'x'), 99, std::string(99, 'x')},
        {"short", 49, "short"},
        {"", 49, ""},
        {std::string(40, 'y'), 49, std::string(40, 'y')}}},
      // Blanks cover what the frame before left, as far as the terminal
      // still has it.
      {Erase::by_blanks,
       {{std::string(99, 'x'), 99, std::string(99, 'x')},
        {"short", 49, "short" + std::string(44, ' ')},
        {"\x1b[1mab\x1b[0m", 49, "ab   "},
        {std::string(40, 'y'), 79, std::string(40, 'y')}}},
  };
  for (const Case& c : cases) {
    RedrawnLine line(c.erase);
    for (const Frame& f : c.frames) {
      const std::string frame = line.frame(f.text, f.width);
      EXPECT_EQ(cells_written(frame), cells_written(f.cells)) << f.text;
      // The cursor waits at the line's start.
      EXPECT_TRUE(frame.starts_with("\r") && frame.ends_with("\r")) << frame;
    }
    EXPECT_EQ(cells_written(line.wipe(20)),
              c.erase == Erase::by_blanks ? std::string(20, ' ') : std::string());
    EXPECT_FALSE(line.drawn());
    EXPECT_EQ(line.wipe(20), "");
  }
}

TEST(RedrawnLine, BlanksNeverSendAControlSequence) {
  RedrawnLine line(Erase::by_blanks);
  std::string sent = line.frame(std::string(60, 'x'), 79) + line.frame("a", 79) + line.wipe(79) +
                     line.frame("b", 79) + line.leave(79);
  EXPECT_EQ(sent.find('\x1b'), std::string::npos) << sent;
}

TEST(RedrawnLine, LeavingDrawsTheLastFrameAgainWithinTheWidthLeft) {
  struct Case {
    std::size_t width;
    std::string_view cells;
    bool coloured;
  };
  const Case cases[] = {
      {80, " 42%  files 2/7", true},
      // Narrowed since: cut, and its colours with it.
      {10, "...les 2/7", false},
  };
  for (const Case& c : cases) {
    RedrawnLine line(Erase::by_sequence);
    static_cast<void>(line.frame("\x1b[1m 42%\x1b[0m  files 2/7", 80));
    const std::string left = line.leave(c.width);
    EXPECT_EQ(cells_written(left), c.cells) << c.width;
    EXPECT_EQ(left.find("\x1b[1m") != std::string::npos, c.coloured) << c.width;
    EXPECT_TRUE(left.ends_with("\n"));
    EXPECT_FALSE(line.drawn());
    EXPECT_EQ(line.leave(c.width), "");
  }
}

} // namespace
} // namespace ombrel::tool
