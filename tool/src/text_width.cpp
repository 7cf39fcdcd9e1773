/*
 * Measures and shortens UTF-8 text by terminal columns. cells_of splits the text into cells, each
 * holding one character and any zero-width characters after it. A byte that starts no well-formed
 * character becomes a one-column cell of its own. Widths are sums over cells, and every cut falls
 * between cells, so a mark is never parted from its base. keep_end keeps the tail behind "...",
 * and elide_middle keeps a head and a tail around a one-column ellipsis, giving the tail room for
 * a file extension.
 */
#include <ombrel/tool/text_width.hpp>

#include "utf8_character.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <vector>

namespace ombrel::tool {
namespace {

constexpr std::string_view k_dots = "...";
constexpr std::string_view k_ellipsis = "\xe2\x80\xa6"; // U+2026, one column

// What a cut never divides: a character with the zero-width marks that
// follow it.
struct Cell {
  std::size_t begin;
  std::size_t end;
  std::size_t width;
};

std::vector<Cell> cells_of(std::string_view text) {
  std::vector<Cell> cells;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = character_length(text, at);
    // A malformed byte counts one column and advances one byte, so bad input still ends the loop
    // and stays printable.
    const std::size_t width = length == 0 ? 1 : character_width(decode_character(text, at, length));
    const std::size_t end = at + std::max<std::size_t>(length, 1);
    // A zero-width character at the very start has no cell to join, so it gets a zero-width cell
    // of its own.
    if (width == 0 && !cells.empty()) {
      cells.back().end = end;
    } else {
      cells.push_back({at, end, width});
    }
    at = end;
  }
  return cells;
}

std::size_t width_of(const std::vector<Cell>& cells) {
  std::size_t sum = 0;
  for (const Cell& cell : cells) {
    sum += cell.width;
  }
  return sum;
}

// The cells from the start that fit in `width` columns: how many, and their
// columns.
std::pair<std::size_t, std::size_t> fitting_from_start(const std::vector<Cell>& cells,
                                                       std::size_t width) {
  std::size_t count = 0;
  std::size_t used = 0;
  // Stops at the first cell that does not fit, even if a narrower cell after it would.
  while (count < cells.size() && used + cells[count].width <= width) {
    used += cells[count].width;
    ++count;
  }
  return {count, used};
}

std::pair<std::size_t, std::size_t> fitting_from_end(const std::vector<Cell>& cells,
                                                     std::size_t width) {
  std::size_t count = 0;
  std::size_t used = 0;
  while (count < cells.size() && used + cells[cells.size() - 1 - count].width <= width) {
    used += cells[cells.size() - 1 - count].width;
    ++count;
  }
  return {count, used};
}

} // namespace

std::size_t character_width(char32_t character) {
  const auto code = static_cast<UChar32>(character);
  switch (u_getIntPropertyValue(code, UCHAR_GENERAL_CATEGORY)) {
  case U_NON_SPACING_MARK:
  case U_ENCLOSING_MARK:
  case U_CONTROL_CHAR:
    return 0;
  case U_FORMAT_CHAR:
    // The soft hyphen is the one format character terminals print.
    return character == U'\u00AD' ? 1 : 0;
  default:
    break;
  }
  // Hangul vowels and final consonants join the syllable before them.
  switch (u_getIntPropertyValue(code, UCHAR_HANGUL_SYLLABLE_TYPE)) {
  case U_HST_VOWEL_JAMO:
  case U_HST_TRAILING_JAMO:
    return 0;
  default:
    break;
  }
  // Ambiguous-width characters fall through to here and count as one column unless they have emoji
  // presentation.
  switch (u_getIntPropertyValue(code, UCHAR_EAST_ASIAN_WIDTH)) {
  case U_EA_WIDE:
  case U_EA_FULLWIDTH:
    return 2;
  default:
    break;
  }
  return u_hasBinaryProperty(code, UCHAR_EMOJI_PRESENTATION) ? 2 : 1;
}

std::size_t display_width(std::string_view text) { return width_of(cells_of(text)); }

std::string keep_end(std::string_view text, std::size_t width) {
  const std::vector<Cell> cells = cells_of(text);
  if (width_of(cells) <= width) {
    return std::string(text);
  }
  // With three columns or fewer, nothing fits beside the dots, so as many dots as columns are
  // returned; a width of 0 gives an empty string.
  if (width <= k_dots.size()) {
    return std::string(k_dots.substr(0, width));
  }
  const auto [count, used] = fitting_from_end(cells, width - k_dots.size());
  return std::string(k_dots) +
         std::string(text.substr(count == 0 ? text.size() : cells[cells.size() - count].begin));
}

std::string elide_middle(std::string_view name, std::size_t width) {
  const std::vector<Cell> cells = cells_of(name);
  if (width_of(cells) <= width) {
    return std::string(name);
  }
  if (width == 0) {
    return {};
  }
  // One column is left for the ellipsis.
  const std::size_t kept = width - 1;
  // The extension is what names a file's kind; a dot that starts the name
  // begins no extension.
  const std::size_t dot = name.rfind('.');
  const std::size_t extension =
      dot == std::string_view::npos || dot == 0 ? 0 : display_width(name.substr(dot));
  // For example, "report_final.txt" in 10 columns: kept=9 and the extension ".txt" is 4 columns,
  // so the tail gets max(4, 9-4)=5 columns ("l.txt") and the head gets the other 4 ("repo"),
  // giving "repo…l.txt".
  const std::size_t end_columns = std::min(kept, std::max(extension, kept - kept / 2));
  const auto [end_count, end_used] = fitting_from_end(cells, end_columns);
  // The head gets whatever the tail did not use, so a wide cell that missed the tail gives its
  // column to the head.
  const auto [start_count, start_used] = fitting_from_start(cells, kept - end_used);
  std::string elided(name.substr(0, start_count == 0 ? 0 : cells[start_count - 1].end));
  elided += k_ellipsis;
  if (end_count != 0) {
    elided += name.substr(cells[cells.size() - end_count].begin);
  }
  return elided;
}

} // namespace ombrel::tool
