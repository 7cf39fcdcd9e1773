#pragma once

// The patcher's human lines and the facts they carry. message_text() is the
// only place that words them and read_message() the only place that reads
// them back, so a reader never needs to know how a line is spelled.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace ombrel::events {

// "warning: manifest is unsigned"
struct ManifestUnsigned {};

// "warning: manifest is signed but no trusted public key was provided"
struct SignatureUnchecked {};

// "verified signed manifest for channel '{channel}'"
struct ManifestVerified {
  std::string channel;
};

// "ok       {path}": the file on disk already matches the manifest.
struct FileMatches {
  std::string path;
};

// "download {path}": a changed file's download begins.
struct DownloadStarted {
  std::string path;
};

// "resume   already have {size} bytes": the part file an earlier run left
// holds the whole file, so nothing is requested.
struct PartComplete {
  std::uint64_t size = 0;
};

// "resume   server ignored Range; restarting download"
struct RangeIgnored {};

// "downloaded {length} bytes ({received_this_run} this run)": the answer has
// ended; the part file holds `length` bytes, `received_this_run` of them came
// over the network in this run.
struct TransferDone {
  std::uint64_t length = 0;
  std::uint64_t received_this_run = 0;
};

// "prune    {path}": a file the manifest does not list is about to be removed.
struct Pruning {
  std::string path;
};

// "patched '{channel}' to version '{version}' ({changed_files} changed files)",
// the last line of a successful run. A channel that itself holds the words
// "' to version '" is cut at their first appearance; the "complete" event
// printed just before carries both exactly.
struct Patched {
  std::string channel;
  std::string version;
  std::uint64_t changed_files = 0;
};

using MessageFact =
    std::variant<ManifestUnsigned, SignatureUnchecked, ManifestVerified, FileMatches,
                 DownloadStarted, PartComplete, RangeIgnored, TransferDone, Pruning, Patched>;

// The line the patcher prints for the fact, without its "\n".
[[nodiscard]] std::string message_text(const MessageFact& fact);

// The fact a line carries, or nothing for a line this library does not write.
// Whatever it returns words back to the very same line.
[[nodiscard]] std::optional<MessageFact> read_message(std::string_view line);

// The two warnings begin with this word, which a view may set apart.
inline constexpr std::string_view k_warning_label = "warning:";
[[nodiscard]] bool is_warning(const MessageFact& fact);

// `text` after `label` padded with blanks to the nine columns that line up
// the per-file lines ("ok       bin/game", "download bin/game").
[[nodiscard]] std::string labelled(std::string_view label, std::string_view text);

// Equal when every member is: a fact read back is compared with the one written.
bool operator==(const ManifestUnsigned&, const ManifestUnsigned&);
bool operator==(const SignatureUnchecked&, const SignatureUnchecked&);
bool operator==(const ManifestVerified& a, const ManifestVerified& b);
bool operator==(const FileMatches& a, const FileMatches& b);
bool operator==(const DownloadStarted& a, const DownloadStarted& b);
bool operator==(const PartComplete& a, const PartComplete& b);
bool operator==(const RangeIgnored&, const RangeIgnored&);
bool operator==(const TransferDone& a, const TransferDone& b);
bool operator==(const Pruning& a, const Pruning& b);
bool operator==(const Patched& a, const Patched& b);

} // namespace ombrel::events
