#include <ombrel/publisher/version_order.hpp>

#include <algorithm>
#include <vector>

namespace ombrel::publish {
namespace {

std::vector<std::string_view> parts(std::string_view version) {
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    const std::size_t dot = version.find('.', start);
    pieces.push_back(version.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) {
      return pieces;
    }
    start = dot + 1;
  }
}

bool is_number(std::string_view part) {
  return !part.empty() && std::ranges::all_of(part, [](char c) { return c >= '0' && c <= '9'; });
}

// Numbers of any length: leading zeros dropped, then the longer is larger.
std::strong_ordering compare_numbers(std::string_view left, std::string_view right) {
  left.remove_prefix(std::min(left.find_first_not_of('0'), left.size()));
  right.remove_prefix(std::min(right.find_first_not_of('0'), right.size()));
  if (left.size() != right.size()) {
    return left.size() <=> right.size();
  }
  return left <=> right;
}

} // namespace

std::strong_ordering compare_versions(std::string_view left, std::string_view right) {
  const std::vector<std::string_view> left_parts = parts(left);
  const std::vector<std::string_view> right_parts = parts(right);
  const std::size_t shared = std::min(left_parts.size(), right_parts.size());
  for (std::size_t i = 0; i < shared; ++i) {
    const std::string_view a = left_parts[i];
    const std::string_view b = right_parts[i];
    const std::strong_ordering order =
        is_number(a) && is_number(b) ? compare_numbers(a, b) : a <=> b;
    if (order != 0) {
      return order;
    }
  }
  return left_parts.size() <=> right_parts.size();
}

} // namespace ombrel::publish
