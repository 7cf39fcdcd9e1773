/*
 * Orders version labels and explains the order in words. parse strips a leading v, splits the
 * label at the first '-' into release parts and optional pre-release parts, and drops trailing
 * zero release parts. Parts are compared pairwise, each cut into alternating runs of digits and
 * other bytes. A Decision records the order and what decided it. explain_version_order turns that
 * into a sentence, and compare_versions keeps only the order.
 */
#include <ombrel/publisher/version_order.hpp>

#include <algorithm>
#include <optional>
#include <vector>

namespace ombrel::publish {
namespace {

using Parts = std::vector<std::string_view>;

// pre_release is empty when the label has no '-'. When there is one, it holds at least one part,
// which may itself be empty.
struct Label {
  Parts release;
  std::optional<Parts> pre_release;
};

// Always yields at least one piece. "" gives [""] and "1..2" gives ["1", "", "2"]; on the last
// piece, a count of npos takes the rest.
Parts split_parts(std::string_view text) {
  Parts pieces;
  for (std::size_t start = 0;;) {
    const std::size_t dot = text.find('.', start);
    pieces.push_back(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) {
      return pieces;
    }
    start = dot + 1;
  }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// An empty part is not zero, so a trailing empty part is kept.
bool is_zero(std::string_view part) {
  return !part.empty() && std::ranges::all_of(part, [](char c) { return c == '0'; });
}

// The v is removed only when a digit follows, so "version" stays intact. "v1.2.0" gives release
// ["1", "2"], and "0.0" keeps ["0"] because one part always remains. Only the first '-' splits the
// label; later ones stay in the pre-release.
Label parse(std::string_view version) {
  if (version.size() > 1 && (version[0] == 'v' || version[0] == 'V') && is_digit(version[1])) {
    version.remove_prefix(1);
  }
  Label label;
  const std::size_t dash = version.find('-');
  label.release = split_parts(version.substr(0, dash));
  while (label.release.size() > 1 && is_zero(label.release.back())) {
    label.release.pop_back();
  }
  if (dash != std::string_view::npos) {
    label.pre_release = split_parts(version.substr(dash + 1));
  }
  return label;
}

// The next run of digits or of other bytes at the front of `part`, removed from it.
std::string_view next_run(std::string_view& part) {
  const bool digits = is_digit(part.front());
  std::size_t end = 1;
  while (end < part.size() && is_digit(part[end]) == digits) {
    ++end;
  }
  const std::string_view run = part.substr(0, end);
  part.remove_prefix(end);
  return run;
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

// What decided an order: two runs of one part (the reason then says which),
// one label going on past the other, or a pre-release against its release.
enum class Decider { runs, longer, pre_release };

struct Decision {
  std::strong_ordering order = std::strong_ordering::equal;
  Decider decider = Decider::runs;
  std::string reason;
};

std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

// Text runs are quoted in a reason, numbers are not.
enum class RunShown { bare, quoted };

std::string shown(std::string_view run, RunShown how) {
  return how == RunShown::quoted ? quoted(run) : std::string(run);
}

// The earlier run is named first whichever side it came from. An equal order is never used,
// because callers discard it.
Decision decided(std::strong_ordering order, std::string_view left, std::string_view right,
                 const std::string& because, RunShown how) {
  const std::string_view first = order < 0 ? left : right;
  const std::string_view second = order < 0 ? right : left;
  return {order, Decider::runs,
          shown(first, how) + " comes before " + shown(second, how) + because};
}

// Both runs must be non-empty; next_run always returns at least one byte.
Decision compare_runs(std::string_view left, std::string_view right) {
  const bool left_number = is_digit(left.front());
  const bool right_number = is_digit(right.front());
  if (left_number && right_number) {
    return decided(compare_numbers(left, right), left, right, ": numbers compare as numbers",
                   RunShown::bare);
  }
  if (!left_number && !right_number) {
    return decided(left <=> right, left, right, ": text compares byte by byte", RunShown::quoted);
  }
  const std::strong_ordering order =
      left_number ? std::strong_ordering::less : std::strong_ordering::greater;
  const std::string_view number = left_number ? left : right;
  const std::string_view text = left_number ? right : left;
  return {order, Decider::runs,
          std::string(number) + " comes before " + quoted(text) + ": numbers come before text"};
}

// Nothing when the two sequences are equal as far as the shorter goes.
std::optional<Decision> compare_shared(std::string_view left, std::string_view right) {
  while (!left.empty() && !right.empty()) {
    const Decision decision = compare_runs(next_run(left), next_run(right));
    if (decision.order != 0) {
      return decision;
    }
  }
  if (left.empty() != right.empty()) {
    return Decision{left.empty() ? std::strong_ordering::less : std::strong_ordering::greater,
                    Decider::longer,
                    {}};
  }
  return std::nullopt;
}

// For example, "1.2" against "1.2.1" is decided by length, while "1.2" and "1.2.0" are already
// equal after parse.
std::optional<Decision> compare_parts(const Parts& left, const Parts& right) {
  const std::size_t shared = std::min(left.size(), right.size());
  for (std::size_t i = 0; i < shared; ++i) {
    if (auto decision = compare_shared(left[i], right[i])) {
      return decision;
    }
  }
  if (left.size() != right.size()) {
    return Decision{left.size() <=> right.size(), Decider::longer, {}};
  }
  return std::nullopt;
}

// Pre-releases are compared only when the releases are equal, so "1.0-rc" comes before "1.0" but
// after "0.9". Trailing zero pre-release parts are not dropped.
std::optional<Decision> compare_labels(const Label& left, const Label& right) {
  if (auto decision = compare_parts(left.release, right.release)) {
    return decision;
  }
  if (left.pre_release.has_value() != right.pre_release.has_value()) {
    return Decision{left.pre_release ? std::strong_ordering::less : std::strong_ordering::greater,
                    Decider::pre_release,
                    {}};
  }
  if (left.pre_release) {
    return compare_parts(*left.pre_release, *right.pre_release);
  }
  return std::nullopt;
}

} // namespace

// When nothing decides, the labels are equal. The reason then says why if the texts differ, as
// with "v1.0" and "1".
VersionOrder explain_version_order(std::string_view left, std::string_view right) {
  const std::optional<Decision> decision = compare_labels(parse(left), parse(right));
  if (!decision) {
    if (left == right) {
      return {std::strong_ordering::equal, "they are the same version"};
    }
    return {std::strong_ordering::equal,
            quoted(left) + " and " + quoted(right) +
                " are the same version: a leading v, leading zeros and trailing zero parts do "
                "not count"};
  }
  if (decision->decider == Decider::runs) {
    return {decision->order, decision->reason};
  }
  // The reason quotes the labels as given, not as parsed.
  const std::string_view first = decision->order < 0 ? left : right;
  const std::string_view second = decision->order < 0 ? right : left;
  const std::string_view why = decision->decider == Decider::longer
                                   ? "where one label goes on past the other, it is the newer"
                                   : "a pre-release (after '-') comes before its release";
  return {decision->order,
          quoted(first) + " comes before " + quoted(second) + ": " + std::string(why)};
}

std::strong_ordering compare_versions(std::string_view left, std::string_view right) {
  return explain_version_order(left, right).order;
}

} // namespace ombrel::publish
