/*
 * Picks the candidate closest to a mistyped word by Jaro similarity over code points. most_similar
 * converts each text with code_points, scores it with jaro and keeps the best score above 0.7.
 */
#include <ombrel/tool/similar_name.hpp>

#include <ombrel/core/utf8.hpp>

#include <algorithm>
#include <string>
#include <vector>

namespace ombrel::tool {
namespace {

// Jaro similarity: 1 for equal texts, 0 for texts without a character in
// common within the matching window.
double jaro(const std::u32string& a, const std::u32string& b) {
  if (a.empty() && b.empty()) {
    return 1.0;
  }
  if (a.empty() || b.empty()) {
    return 0.0;
  }
  // The window is the longer length / 2, minus 1, and never below 0. Lengths 5 and 3 give 1, so
  // a[i] may match b[i-1] to b[i+1].
  const std::size_t window = std::max<std::size_t>(std::max(a.size(), b.size()) / 2, 1) - 1;
  std::vector<bool> a_matched(a.size());
  std::vector<bool> b_matched(b.size());
  std::size_t matches = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::size_t from = i > window ? i - window : 0;
    const std::size_t to = std::min(b.size(), i + window + 1);
    for (std::size_t j = from; j < to; ++j) {
      if (!b_matched[j] && a[i] == b[j]) {
        a_matched[i] = true;
        b_matched[j] = true;
        ++matches;
        break;
      }
    }
  }
  if (matches == 0) {
    return 0.0;
  }
  std::size_t half_transpositions = 0;
  std::size_t j = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!a_matched[i]) {
      continue;
    }
    // Walks b's matched characters in order alongside a's. Both hold `matches` of them, so j stays
    // in range.
    while (!b_matched[j]) {
      ++j;
    }
    if (a[i] != b[j]) {
      ++half_transpositions;
    }
    ++j;
  }
  const auto m = static_cast<double>(matches);
  // Each swapped pair shows as two mismatched positions, hence the integer halving.
  const auto t = static_cast<double>(half_transpositions / 2);
  return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) + (m - t) / m) /
         3.0;
}

} // namespace

std::optional<std::size_t> most_similar(std::string_view word,
                                        std::span<const std::string_view> candidates) {
  // Below this a suggestion is more likely to confuse than to help.
  constexpr double k_threshold = 0.7;
  const std::u32string given = code_points(word);
  std::optional<std::size_t> best;
  double best_score = 0.0;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const double score = jaro(given, code_points(candidates[i]));
    // A score of exactly 0.7 is rejected, and >= lets a later candidate with an equal score
    // replace the earlier one.
    if (score > k_threshold && (!best || score >= best_score)) {
      best = i;
      best_score = score;
    }
  }
  return best;
}

} // namespace ombrel::tool
