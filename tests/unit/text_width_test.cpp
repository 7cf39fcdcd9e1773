#include <ombrel/core/utf8.hpp>
#include <ombrel/tool/text_width.hpp>

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace ombrel::tool {
namespace {

// A name whose characters all take two columns, but for "_" and ".pak".
constexpr std::string_view k_wide_name =
    "\u65e5\u672c\u8a9e\u306e\u30d5\u30a1\u30a4\u30eb\u540d_"
    "\u30c6\u30af\u30b9\u30c1\u30e3_\u9ad8\u89e3\u50cf\u5ea6.pak";

TEST(TextWidth, ColumnsAsATerminalGivesThem) {
  struct Case {
    std::string_view text;
    std::size_t columns;
  };
  const Case cases[] = {
      {"", 0},
      {"big.pak", 7},
      {"\u00e9t\u00e9", 3},            // accents composed
      {"e\u0301te\u0301", 3},          // accents combining
      {"\u65e5\u672c\u8a9e", 6},       // ideographs
      {"\u30d5\u30a1\u30a4\u30eb", 8}, // katakana
      {"\uff71\uff72", 2},             // half-width katakana
      {"\uff21\uff22", 4},             // full-width Latin
      {"\ud55c\uae00", 4},             // hangul syllables
      {"\u1112\u1161\u11ab", 2},       // the same syllable in jamo
      {"\U0001f600", 2},               // an emoji shown as a picture
      {"\u231a", 2},                   // a watch, a picture too
      {"\u2603", 1},                   // a snowman, shown as text
      {"a\u200bb\u200d", 2},           // zero-width space and joiner
      {"\u20dd", 0},                   // an enclosing mark alone
      {"soft\u00adhyphen", 11},        // terminals print the soft hyphen
      {"\u2026", 1},                   // the ellipsis cuts are marked with
      {"a\xff"
       "b\xe6\x97",
       5}, // each byte of no character: one "?"
      {k_wide_name, 42},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(display_width(c.text), c.columns) << c.text;
  }
}

TEST(TextWidth, KeepEndCutsWholeCharacters) {
  struct Case {
    std::string_view text;
    std::size_t width;
    std::string_view kept;
  };
  const Case cases[] = {
      {"data/big.pak", 12, "data/big.pak"},
      {"data/big.pak", 10, "...big.pak"},
      {"d\u00e9j\u00e0/\u00e9t\u00e9", 6, "...\u00e9t\u00e9"},
      {"abcdef", 2, ".."},
      // One column left before a wide character stays empty.
      {"\u65e5\u672c\u8a9e.pak", 8, "....pak"},
      {"\u65e5\u672c\u8a9e.pak", 9, "...\u8a9e.pak"},
      // A combining accent goes with its letter or not at all.
      {"abcde\u0301f", 5, "...e\u0301f"},
      {"abcde\u0301f", 4, "...f"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(keep_end(c.text, c.width), c.kept) << c.text << " " << c.width;
  }
}

TEST(TextWidth, ElideMiddleKeepsTheStartAndTheExtension) {
  struct Case {
    std::string_view name;
    std::size_t width;
    std::string_view shown;
  };
  const Case cases[] = {
      {"characters.pak", 14, "characters.pak"},
      {"characters.pak", 13, "charac\u2026rs.pak"},
      {"characters.pak", 12, "chara\u2026rs.pak"},
      {"characters.pak", 6, "c\u2026.pak"},
      {"characters.pak", 1, "\u2026"},
      {"characters.pak", 0, ""},
      // An extension longer than half the room still stays whole.
      {"a_long_name.verylongext", 16, "a_l\u2026.verylongext"},
      {"README_FIRST", 8, "REA\u2026IRST"},
      // A leading dot begins no extension.
      {".configuration", 8, ".co\u2026tion"},
      {k_wide_name, 20, "\u65e5\u672c\u8a9e\u306e\u2026\u89e3\u50cf\u5ea6.pak"},
      // 11 columns cannot take six wide halves: one stays empty.
      {k_wide_name, 12, "\u65e5\u672c\u2026\u5ea6.pak"},
      {"e\u0301e\u0301e\u0301e\u0301e\u0301.txt", 7, "e\u0301e\u0301\u2026.txt"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(elide_middle(c.name, c.width), c.shown) << c.name << " " << c.width;
  }
}

TEST(TextWidth, CutsNeverExceedTheWidthNorSplitACharacter) {
  const std::string names[] = {
      std::string(k_wide_name),
      "\u0301leading-mark\u0301\u0301.txt",
      "\U0001f600\U0001f601\U0001f602.png",
      "a\xff\xfe"
      "b.bin",
  };
  for (const std::string& name : names) {
    for (std::size_t width = 0; width <= 50; ++width) {
      for (const std::string& cut : {keep_end(name, width), elide_middle(name, width)}) {
        EXPECT_LE(display_width(cut), width) << name << " " << width;
        if (is_valid_utf8(name)) {
          EXPECT_TRUE(is_valid_utf8(cut)) << name << " " << width;
        }
      }
    }
  }
}

} // namespace
} // namespace ombrel::tool
