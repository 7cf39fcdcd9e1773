#include <ombrel/tool/redrawn_line.hpp>

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace ombrel::tool {
namespace {

// What a frame puts in the terminal's cells: its text without carriage
// returns and control sequences.
std::string cells_written(const std::string& frame) {
  static const std::regex k_controls("\x1b(\\[[0-9;]*[A-Za-z]|[78])|\r|\n");
  return std::regex_replace(frame, k_controls, "");
}

// A terminal narrowed since the last frame may not have its width any more:
// each frame writes its own text and nothing more, however wide the frame
// before it was.
TEST(RedrawnLine, FramesWriteOnlyTheirOwnText) {
  RedrawnLine line;
  for (const std::string& text :
       {std::string(99, 'x'), std::string("short"), std::string(), std::string(40, 'y')}) {
    const std::string frame = line.frame(text);
    EXPECT_EQ(cells_written(frame), text);
    EXPECT_TRUE(frame.starts_with("\r") && frame.ends_with("\r")) << frame;
  }
  EXPECT_EQ(cells_written(line.wipe()), "");
  EXPECT_FALSE(line.drawn());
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
    RedrawnLine line;
    static_cast<void>(line.frame("\x1b[1m 42%\x1b[0m  files 2/7"));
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
