/*
 * Turns a release request and its summary into the text shown to the user. It lists skipped paths,
 * repaired blobs and warnings first, then a note for a new channel, the release or dry-run line,
 * the history path, file and blob counts with their bytes, and whether the release was signed.
 */
#include <ombrel/publisher/release_text.hpp>

#include <ombrel/core/utf8.hpp>

namespace ombrel::publish {
namespace {

// Adds an "s" unless n is 1: count(1, "file") gives "1 file", and count(0, "file") gives "0
// files".
std::string count(std::uint64_t n, std::string_view noun) {
  return std::to_string(n) + " " + std::string(noun) + (n == 1 ? "" : "s");
}

} // namespace

std::string new_channel_text(std::string_view channel) {
  return "new channel '" + std::string(channel) + "': nothing was published to it before\n";
}

std::string summary_text(const ReleaseRequest& request, const ReleaseSummary& summary) {
  std::string text;
  for (const SkippedPath& skipped : summary.skipped) {
    text += "skipped  " + display_path(skipped.key) + ": " + skipped.reason + "\n";
  }
  for (const std::string& blob : summary.repaired_blobs) {
    text += "repair   blobs/" + blob + ": its contents did not match its name\n";
  }
  for (const std::string& warning : summary.warnings) {
    text += "warning: " + warning + "\n";
  }
  if (summary.new_channel) {
    text += new_channel_text(request.channel);
  }
  // A dry run still names the manifest and history paths, as the paths it would have written.
  text +=
      std::string(summary.dry_run ? "dry run, nothing written: would release '" : "released '") +
      request.channel + "' version '" + request.version + "' to " +
      display_path(summary.manifest_path) + "\n";
  text += "history: " + display_path(summary.history_path) + "\n";
  text += count(summary.files, "file") + " (" + count(summary.bytes, "byte") + "), " +
          count(summary.new_blobs, "new blob") + " (" + count(summary.new_bytes, "byte") + ")\n";
  if (summary.public_key) {
    text += "signed by public key " + *summary.public_key + "\n";
  } else {
    // Printed whenever the summary carries no public key, which is how an unsigned release is
    // recorded.
    text += "unsigned: a patcher given a trusted public key will refuse it\n";
  }
  return text;
}

} // namespace ombrel::publish
