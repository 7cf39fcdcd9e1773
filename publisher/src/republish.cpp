/*
 * Points a channel at an existing release without copying files. Promote copies one channel's
 * manifest under another channel name, signing it anew when a key is given. Rollback serves an
 * earlier history document of a channel unchanged. Both first require every blob the release names
 * to be present at its size, then run the channel checks and refuse unless the problems are
 * overridden; a dry run writes nothing. Outside a dry run, each takes the out-directory lock
 * around the whole step.
 */
#include <ombrel/publisher/republish.hpp>

#include <ombrel/core/fsutil.hpp>
#include <ombrel/core/posix_path.hpp>
#include <ombrel/core/utf8.hpp>
#include <ombrel/publisher/blob_store.hpp>
#include <ombrel/publisher/channel_guard.hpp>
#include <ombrel/publisher/history_entry.hpp>
#include <ombrel/publisher/release.hpp>
#include <ombrel/publisher/release_store.hpp>
#include <ombrel/publisher/release_text.hpp>
#include <ombrel/publisher/signing_key.hpp>

#include <cerrno>
#include <map>
#include <set>

namespace ombrel::publish {
namespace {

// Never point a channel at a release whose blobs a patcher could not fetch:
// each must be there, a regular file of the size the manifest gives. Blobs
// are not hashed again here: every release that named them checked their
// contents, and verify does on demand; hashing a whole release's blobs made
// a rollback as slow as reading all the game's data.
Status require_present_blobs(const std::filesystem::path& out, const PublishedManifest& release,
                             const ProgressObserver& observe) {
  // Each blob is looked at once, however many files share it.
  std::map<std::string, std::uint64_t> blobs;
  // emplace keeps the first size seen for a digest, so a digest named by several files is checked
  // once.
  for (const auto& [key, file] : release.envelope.manifest.files) {
    blobs.emplace(file.sha256, file.size);
  }
  WorkProgress progress{.work = Work::checking_blobs, .items_total = blobs.size()};
  for (const auto& [sha256, size] : blobs) {
    progress.bytes_total += size;
  }
  std::set<std::string> unsound;
  const std::filesystem::path dir = blobs_dir(out);
  for (const auto& [sha256, size] : blobs) {
    // Only a missing entry (ENOENT) makes the blob unsound; any other stat failure stops the check
    // with its error.
    auto status = link_metadata(dir / sha256);
    if (!status && status.error().os_error_number() != ENOENT) {
      return fail(std::move(status).error().context("stat " + display_path(dir / sha256)));
    }
    // A wrong type or size marks the blob unsound; its contents are not read.
    if (!status || status->type != FileType::regular || status->size != size) {
      unsound.insert(sha256);
    }
    ++progress.items_done;
    progress.bytes_done += size;
    tell(observe, progress);
  }
  std::vector<std::string> broken;
  // Manifest file keys are reported, not digests, so every file sharing a damaged blob is listed.
  for (const auto& [key, file] : release.envelope.manifest.files) {
    if (unsound.contains(file.sha256)) {
      broken.push_back(key);
    }
  }
  if (broken.empty()) {
    return {};
  }
  std::string message = display_path(release.path) +
                        " names blobs that are missing or damaged in " +
                        display_path(blobs_dir(out)) +
                        " (run verify; a release of the same files " + "writes them again):";
  for (const std::string& key : broken) {
    message += " " + key;
  }
  return fail(message);
}

Result<PublishedManifest> require_channel(const std::filesystem::path& out,
                                          const std::string& channel) {
  auto current = OMBREL_TRY(read_channel(out, channel));
  if (!current) {
    return fail("channel '" + channel + "' has no release in " + display_path(out));
  }
  return std::move(*current);
}

Result<RepublishSummary> promote_locked(const PromoteRequest& request,
                                        const ProgressObserver& observe) {
  const PublishedManifest source = OMBREL_TRY(require_channel(request.out, request.from_channel));
  // Checked before the signing key is loaded, so a release with missing blobs fails first.
  OMBREL_TRY(require_present_blobs(request.out, source, observe));
  std::optional<SigningKey> key;
  if (request.signing_key) {
    key = OMBREL_TRY(SigningKey::load(*request.signing_key));
  }
  OMBREL_TRY(check_channel_name(request.to_channel));
  Manifest manifest = source.envelope.manifest;
  // Only the channel changes; version and files stay those of the source release, and
  // check_channel is then asked for a newer version on the target.
  manifest.channel = request.to_channel;
  OMBREL_TRY(manifest.validate());
  const std::optional<std::string> next_key = key ? std::optional(key->public_key()) : std::nullopt;
  ChannelCheck check =
      OMBREL_TRY(check_channel(request.out, manifest, next_key, VersionCheck::newer_required));
  // Added as an overridable problem, so overriding unsigned_over_signed lets a signed release go
  // out unsigned on the target channel.
  if (source.envelope.signature && !key) {
    check.problems.push_back(
        {Guard::unsigned_over_signed,
         "channel '" + request.from_channel +
             "' serves a signed release and --signing-key is missing to sign it for '" +
             request.to_channel + "'"});
  }
  OMBREL_TRY(refuse_unless_overridden(check.problems, request.overrides));
  std::optional<ManifestSignature> signature;
  if (key) {
    signature = OMBREL_TRY(sign_manifest(manifest, *key));
  }
  const std::string document = manifest_document(manifest, signature);
  // Runs in a dry run too, so a dry run reports this refusal as well.
  OMBREL_TRY(refuse_history_rewrite(request.out, manifest, document));
  if (!request.dry_run) {
    OMBREL_TRY(write_manifest_document(request.out, manifest, document, request.now_unix));
  }
  return RepublishSummary{.channel = request.to_channel,
                          .version = manifest.version,
                          .manifest_path = channel_manifest_path(request.out, request.to_channel),
                          .public_key = next_key,
                          .warnings = override_warnings(check.problems),
                          .new_channel = check.new_channel,
                          .dry_run = request.dry_run};
}

Result<RepublishSummary> roll_back_locked(const RollbackRequest& request,
                                          const ProgressObserver& observe) {
  const PublishedManifest earlier =
      OMBREL_TRY(read_history_release(request.out, request.channel, request.version));
  const std::filesystem::path& path = earlier.path;
  const Manifest& manifest = earlier.envelope.manifest;
  // The release found by channel and version is checked against its own manifest, so a history
  // file that holds another release is refused.
  if (manifest.channel != request.channel || manifest.version != request.version) {
    return fail(display_path(path) + " holds version '" + manifest.version + "' of channel '" +
                manifest.channel + "'");
  }
  OMBREL_TRY(require_present_blobs(request.out, earlier, observe));
  std::optional<std::string> public_key;
  // The earlier document is served byte for byte, so its own signature decides the public key
  // reported, or none. No signing key is taken here.
  if (earlier.envelope.signature) {
    public_key = earlier.envelope.signature->public_key;
  }
  const ChannelCheck check =
      OMBREL_TRY(check_channel(request.out, manifest, public_key, VersionCheck::any));
  OMBREL_TRY(refuse_unless_overridden(check.problems, request.overrides));
  const std::filesystem::path target = channel_manifest_path(request.out, request.channel);
  if (!request.dry_run) {
    OMBREL_TRY(serve_document(request.out, request.channel, earlier.document, request.now_unix));
  }
  return RepublishSummary{.channel = request.channel,
                          .version = request.version,
                          .manifest_path = target,
                          .public_key = public_key,
                          .warnings = override_warnings(check.problems),
                          .new_channel = check.new_channel,
                          .dry_run = request.dry_run};
}

} // namespace

Result<RepublishSummary> promote_release(const PromoteRequest& request,
                                         const ProgressObserver& observe) {
  // A dry run writes nothing, so it takes no lock.
  if (request.dry_run) {
    return promote_locked(request, observe);
  }
  // The lock lives until the locked step returns, covering its reads, checks and write.
  const OutLock lock = OMBREL_TRY(OutLock::take(request.out));
  return promote_locked(request, observe);
}

Result<RepublishSummary> roll_back_release(const RollbackRequest& request,
                                           const ProgressObserver& observe) {
  if (request.dry_run) {
    return roll_back_locked(request, observe);
  }
  const OutLock lock = OMBREL_TRY(OutLock::take(request.out));
  return roll_back_locked(request, observe);
}

std::string republish_text(std::string_view verb, const RepublishSummary& summary) {
  std::string text;
  for (const std::string& warning : summary.warnings) {
    text += "warning: " + warning + "\n";
  }
  if (summary.new_channel) {
    text += new_channel_text(summary.channel);
  }
  // Example: in a dry run the line begins "dry run, nothing written: would have ", followed by the
  // verb, the quoted channel and version, and the manifest path; otherwise it starts with the
  // verb.
  text += std::string(summary.dry_run ? "dry run, nothing written: would have " : "") +
          std::string(verb) + " '" + summary.channel + "' to version '" + summary.version +
          "' in " + display_path(summary.manifest_path) + "\n";
  text += summary.public_key ? "signed by public key " + *summary.public_key + "\n"
                             : std::string("unsigned: a patcher given a trusted public key will "
                                           "refuse it\n");
  return text;
}

} // namespace ombrel::publish
