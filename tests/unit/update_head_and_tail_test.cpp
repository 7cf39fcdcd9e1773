/*
 * Checks HeadAndTail, which keeps the first and last N bytes of the patcher's standard error (N is
 * 4 here). When more than that arrives, it puts a line between the two ends saying how many bytes
 * were left out.
 */
#include <ombrel/update/head_and_tail.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ombrel::update {
namespace {

TEST(HeadAndTail, KeepsBothEndsAndSaysWhatWasLeftOut) {
  struct Case {
    std::string_view text;
    std::string_view kept;
  };
  // Up to 2N bytes, 8 here, are kept whole. "abcdefghi" is nine bytes, so "abcd" and "fghi" remain
  // and 9 - 8 = 1 byte is reported, in the singular.
  const std::vector<Case> cases = {
      {"", ""},
      {"abc", "abc"},
      {"abcdefgh", "abcdefgh"},
      {"abcdefghi", "abcd\n[ombrel-update: 1 byte of the patcher's standard error left out]\nfghi"},
      {"abcd0123456789wxyz",
       "abcd\n[ombrel-update: 10 bytes of the patcher's standard error left out]\nwxyz"},
  };
  for (const Case& c : cases) {
    // However the text arrives, the same is kept.
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{100}}) {
      HeadAndTail kept(4);
      for (std::size_t at = 0; at < c.text.size(); at += piece) {
        kept.append(c.text.substr(at, piece));
      }
      EXPECT_EQ(kept.text(), c.kept) << c.text << " in pieces of " << piece;
    }
  }
}

TEST(HeadAndTail, HoldsNoMoreThanItsBoundWhateverArrives) {
  HeadAndTail kept(4);
  const std::string megabyte(1024 * 1024, 'x');
  for (int i = 0; i < 64; ++i) {
    kept.append(megabyte);
    kept.append("y");
    // What is held stays at most 3N however much arrives. In total 64 × 1048577 + 4 bytes arrive,
    // and 8 of them are kept, so 67108924 are reported left out.
    ASSERT_LE(kept.held(), 3U * 4U);
  }
  kept.append("wxyz");
  EXPECT_EQ(kept.text(),
            "xxxx\n[ombrel-update: 67108924 bytes of the patcher's standard error left out]\nwxyz");
}

} // namespace
} // namespace ombrel::update
