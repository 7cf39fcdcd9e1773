/*
 * Turns each MessageFact alternative into one line of text and reads such a line back into a fact.
 * message_text builds lines from the string constants below and pads the path-like ones with
 * labelled(). read_message tries the exact warning lines first, then the quoted verified line,
 * then each padded label, then the two count lines by prefix. It hands the resume, downloaded and
 * patched lines to their own readers. Those readers share between(), after_label() and
 * read_count(), so a line parses only when it matches a constant's layout exactly; anything else
 * yields nullopt.
 */
#include <ombrel/events/message.hpp>

#include <charconv>
#include <string>
#include <system_error>

namespace ombrel::events {
namespace {

// Inherits every lambda's call operator, so std::visit in message_text picks the overload for the
// held alternative; a MessageFact alternative with no lambda fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

constexpr std::size_t k_label_width = 9;

constexpr std::string_view k_unsigned = "warning: manifest is unsigned";
constexpr std::string_view k_unchecked =
    "warning: manifest is signed but no trusted public key was provided";
// Checked at compile time, so a change to either warning text or to k_warning_label that breaks
// the shared prefix stops the build.
static_assert(k_unsigned.starts_with(k_warning_label) && k_unchecked.starts_with(k_warning_label));

constexpr std::string_view k_verified_before = "verified signed manifest for channel '";
constexpr std::string_view k_verified_after = "'";

constexpr std::string_view k_ok_label = "ok";
constexpr std::string_view k_download_label = "download";
constexpr std::string_view k_resume_label = "resume";
constexpr std::string_view k_prune_label = "prune";

constexpr std::string_view k_already_have_before = "already have ";
constexpr std::string_view k_already_have_after = " bytes";
constexpr std::string_view k_range_ignored = "server ignored Range; restarting download";

constexpr std::string_view k_downloaded_before = "downloaded ";
constexpr std::string_view k_downloaded_between = " bytes (";
constexpr std::string_view k_downloaded_after = " this run)";

constexpr std::string_view k_patched_before = "patched '";
constexpr std::string_view k_patched_version = "' to version '";
constexpr std::string_view k_patched_count = "' (";
constexpr std::string_view k_patched_after = " changed files)";

// Decimal digits exactly as std::to_string writes a count: no sign, no
// leading zero, nothing after them, no overflow.
std::optional<std::uint64_t> read_count(std::string_view digits) {
  // A leading zero is refused: "007" fails and "0" alone passes, so each count has one spelling,
  // the one std::to_string writes.
  if (digits.empty() || (digits.size() > 1 && digits.front() == '0')) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const char* end = digits.data() + digits.size();
  // from_chars for an unsigned type accepts no sign or blanks and reports a value past 2^64-1 as
  // an error; stop != end rejects trailing text such as "12a".
  const auto [stop, error] = std::from_chars(digits.data(), end, value);
  if (error != std::errc() || stop != end) {
    return std::nullopt;
  }
  return value;
}

// The text between `before` and `after` when the line is exactly that.
std::optional<std::string_view> between(std::string_view line, std::string_view before,
                                        std::string_view after) {
  // The size test keeps before and after from overlapping: with before ending in "'" and after
  // "'", a line equal to before alone is refused rather than letting its one quote serve as both.
  if (line.size() < before.size() + after.size() || !line.starts_with(before) ||
      !line.ends_with(after)) {
    return std::nullopt;
  }
  return line.substr(before.size(), line.size() - before.size() - after.size());
}

// The text after a label padded as labelled() pads it.
std::optional<std::string_view> after_label(std::string_view line, std::string_view label) {
  // Building the prefix with labelled() itself keeps reading in step with writing: "ok" plus seven
  // spaces is the prefix, so "ok       a/b" yields "a/b", and a line that is only the prefix
  // yields an empty path.
  const std::string prefix = labelled(label, "");
  if (!line.starts_with(prefix)) {
    return std::nullopt;
  }
  return line.substr(prefix.size());
}

std::optional<MessageFact> read_resume(std::string_view rest) {
  // Both resume messages share one label, so the fixed text is tried before the byte count.
  if (rest == k_range_ignored) {
    return RangeIgnored{};
  }
  const auto size = between(rest, k_already_have_before, k_already_have_after);
  if (!size) {
    return std::nullopt;
  }
  const auto count = read_count(*size);
  if (!count) {
    return std::nullopt;
  }
  return PartComplete{*count};
}

std::optional<MessageFact> read_downloaded(std::string_view line) {
  const auto counts = between(line, k_downloaded_before, k_downloaded_after);
  if (!counts) {
    return std::nullopt;
  }
  // The first " bytes (" splits the counts, since digits cannot contain it: "downloaded 100 bytes
  // (40 this run)" gives "100" and "40".
  const std::size_t cut = counts->find(k_downloaded_between);
  if (cut == std::string_view::npos) {
    return std::nullopt;
  }
  const auto length = read_count(counts->substr(0, cut));
  const auto received = read_count(counts->substr(cut + k_downloaded_between.size()));
  if (!length || !received) {
    return std::nullopt;
  }
  return TransferDone{*length, *received};
}

// The count is read from the end, where nothing but digits can follow the
// last "' ("; the channel ends at the first "' to version '".
std::optional<MessageFact> read_patched(std::string_view line) {
  // Traced: "patched 'stable' to version '1.2' (3 changed files)" leaves "stable' to version '1.2'
  // (3", rfind finds the "' (" before "3", and the first "' to version '" splits "stable" from
  // "1.2".
  const auto names_and_count = between(line, k_patched_before, k_patched_after);
  if (!names_and_count) {
    return std::nullopt;
  }
  const std::size_t count_at = names_and_count->rfind(k_patched_count);
  if (count_at == std::string_view::npos) {
    return std::nullopt;
  }
  const auto count = read_count(names_and_count->substr(count_at + k_patched_count.size()));
  const std::string_view names = names_and_count->substr(0, count_at);
  const std::size_t version_at = names.find(k_patched_version);
  if (!count || version_at == std::string_view::npos) {
    return std::nullopt;
  }
  return Patched{std::string(names.substr(0, version_at)),
                 std::string(names.substr(version_at + k_patched_version.size())), *count};
}

} // namespace

std::string labelled(std::string_view label, std::string_view text) {
  std::string line(label);
  // Pads to k_label_width columns, or with one space when the label is that wide or wider:
  // "download" (8 characters) gets one space, "resume" (6) three and "ok" seven.
  line.append(label.size() < k_label_width ? k_label_width - label.size() : 1, ' ');
  line += text;
  return line;
}

std::string message_text(const MessageFact& fact) {
  return std::visit(
      Overloaded{
          [](const ManifestUnsigned&) { return std::string(k_unsigned); },
          [](const SignatureUnchecked&) { return std::string(k_unchecked); },
          [](const ManifestVerified& verified) {
            // The channel is written as it is, so read_message takes everything between the
            // opening text and the final quote.
            return std::string(k_verified_before) + verified.channel +
                   std::string(k_verified_after);
          },
          [](const FileMatches& matches) { return labelled(k_ok_label, matches.path); },
          [](const DownloadStarted& started) { return labelled(k_download_label, started.path); },
          [](const PartComplete& part) {
            return labelled(k_resume_label, std::string(k_already_have_before) +
                                                std::to_string(part.size) +
                                                std::string(k_already_have_after));
          },
          [](const RangeIgnored&) { return labelled(k_resume_label, k_range_ignored); },
          [](const TransferDone& done) {
            return std::string(k_downloaded_before) + std::to_string(done.length) +
                   std::string(k_downloaded_between) + std::to_string(done.received_this_run) +
                   std::string(k_downloaded_after);
          },
          [](const Pruning& pruning) { return labelled(k_prune_label, pruning.path); },
          [](const Patched& patched) {
            return std::string(k_patched_before) + patched.channel +
                   std::string(k_patched_version) + patched.version + std::string(k_patched_count) +
                   std::to_string(patched.changed_files) + std::string(k_patched_after);
          },
      },
      fact);
}

// The order matters. The exact warning lines and the quoted verified line are tested before any
// label or prefix. Once a label or prefix matches, a failed inner parse returns nullopt and no
// later pattern is tried.
std::optional<MessageFact> read_message(std::string_view line) {
  if (line == k_unsigned) {
    return ManifestUnsigned{};
  }
  if (line == k_unchecked) {
    return SignatureUnchecked{};
  }
  if (const auto channel = between(line, k_verified_before, k_verified_after)) {
    return ManifestVerified{std::string(*channel)};
  }
  if (const auto path = after_label(line, k_ok_label)) {
    return FileMatches{std::string(*path)};
  }
  if (const auto path = after_label(line, k_download_label)) {
    return DownloadStarted{std::string(*path)};
  }
  if (const auto rest = after_label(line, k_resume_label)) {
    return read_resume(*rest);
  }
  if (const auto path = after_label(line, k_prune_label)) {
    return Pruning{std::string(*path)};
  }
  if (line.starts_with(k_downloaded_before)) {
    return read_downloaded(line);
  }
  if (line.starts_with(k_patched_before)) {
    return read_patched(line);
  }
  return std::nullopt;
}

// Only the unsigned-manifest and unchecked-signature facts count as warnings.
bool is_warning(const MessageFact& fact) {
  return std::holds_alternative<ManifestUnsigned>(fact) ||
         std::holds_alternative<SignatureUnchecked>(fact);
}

} // namespace ombrel::events
