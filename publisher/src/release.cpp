#include <ombrel/publisher/release.hpp>

#include <ombrel/core/fsutil.hpp>
#include <ombrel/core/posix_file.hpp>
#include <ombrel/core/posix_path.hpp>
#include <ombrel/core/signing.hpp>
#include <ombrel/core/utf8.hpp>
#include <ombrel/publisher/blob_store.hpp>
#include <ombrel/publisher/channel_guard.hpp>
#include <ombrel/publisher/portable_names.hpp>
#include <ombrel/publisher/release_store.hpp>
#include <ombrel/publisher/signing_key.hpp>
#include <ombrel/publisher/source_tree.hpp>

#include <fcntl.h>

#include <algorithm>
#include <set>
#include <system_error>

namespace ombrel::publish {
namespace {

constexpr std::string_view k_algorithm = "ed25519";

} // namespace

Status check_channel_name(std::string_view channel) {
  const bool unusable = std::ranges::any_of(channel, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7F || std::string_view("/\\?#%").contains(c);
  });
  if (unusable) {
    return fail("channel name " + std::string(channel) +
                " cannot name a file on a server: it must not hold spaces, control characters "
                "or any of / \\ ? # %");
  }
  return {};
}

namespace {

Result<std::filesystem::path> resolved(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::path full = std::filesystem::weakly_canonical(path, error);
  if (error) {
    return fail(os_error(error.value()).context("resolve " + display_path(path)));
  }
  return full;
}

// A release written into its own source would be published again by the next
// release, blobs and all.
Status check_out_outside_source(const std::filesystem::path& source,
                                const std::filesystem::path& out) {
  const std::filesystem::path full_source = OMBREL_TRY(resolved(source));
  const std::filesystem::path full_out = OMBREL_TRY(resolved(out));
  if (std::ranges::mismatch(full_source, full_out).in1 == full_source.end()) {
    return fail("output directory " + display_path(out) + " lies inside the source directory " +
                display_path(source));
  }
  return {};
}

std::uint64_t total_size(const std::vector<SourceFile>& files) {
  std::uint64_t total = 0;
  for (const SourceFile& file : files) {
    total += file.size;
  }
  return total;
}

Result<Manifest> hash_files(Manifest manifest, const std::vector<SourceFile>& files,
                            const ProgressObserver& observe) {
  ReleaseProgress progress{.stage = ReleaseProgress::Stage::hashing,
                           .files_total = files.size(),
                           .bytes_total = total_size(files)};
  for (const SourceFile& file : files) {
    manifest.files.emplace(file.key, ManifestFile{.size = file.size,
                                                  .sha256 = OMBREL_TRY(sha256_file(file.path)),
                                                  .executable = file.executable});
    ++progress.files_done;
    progress.bytes_done += file.size;
    observe(progress);
  }
  return manifest;
}

// Refuses to publish a signature that the patcher, trusting this very key,
// would refuse.
Result<ManifestSignature> sign_manifest(const Manifest& manifest, const SigningKey& key) {
  const std::string canonical = OMBREL_TRY(canonical_manifest_bytes(manifest));
  ManifestSignature signature{.algorithm = std::string(k_algorithm),
                              .public_key = key.public_key(),
                              .signature = OMBREL_TRY(key.sign(canonical))};
  OMBREL_TRY_CONTEXT(verify_manifest_signature(manifest, signature, key.public_key()),
                     "check the new manifest signature");
  return signature;
}

// Each content once, under its digest, however many files hold it.
Status store_blobs(const std::filesystem::path& blobs, const std::vector<SourceFile>& files,
                   const Manifest& manifest, const ProgressObserver& observe, bool dry_run,
                   ReleaseSummary& summary) {
  std::set<std::string_view> digests;
  std::vector<const SourceFile*> unique;
  for (const SourceFile& file : files) {
    if (digests.insert(manifest.files.at(file.key).sha256).second) {
      unique.push_back(&file);
    }
  }
  ReleaseProgress progress{.stage = ReleaseProgress::Stage::copying, .files_total = unique.size()};
  for (const SourceFile* file : unique) {
    progress.bytes_total += file->size;
  }
  for (const SourceFile* file : unique) {
    const std::string& sha256 = manifest.files.at(file->key).sha256;
    const BlobState state = OMBREL_TRY(inspect_blob(blobs, sha256, file->size));
    if (state != BlobState::intact) {
      if (state == BlobState::damaged) {
        summary.repaired_blobs.push_back(sha256);
      }
      if (!dry_run) {
        OMBREL_TRY(write_blob(blobs, file->path, sha256, file->size));
      }
      ++summary.new_blobs;
      summary.new_bytes += file->size;
    }
    ++progress.files_done;
    progress.bytes_done += file->size;
    observe(progress);
  }
  return {};
}

// One sync for the whole batch: a sync per blob costs a disk round trip per
// file, which dominates a release of many small files.
Status make_blobs_durable(const std::filesystem::path& blobs) {
  const UniqueFd fd =
      OMBREL_TRY_CONTEXT(open_fd(blobs, O_RDONLY | O_DIRECTORY), "open " + display_path(blobs));
  OMBREL_TRY_CONTEXT(sync_file_system(fd), "sync " + display_path(blobs));
  return {};
}

} // namespace

Result<ReleaseSummary> publish_release(const ReleaseRequest& request,
                                       const ProgressObserver& observe) {
  Manifest manifest{.schema = 1,
                    .app_id = request.app_id,
                    .channel = request.channel,
                    .version = request.version,
                    .created_unix = request.created_unix,
                    .files = {}};
  // Refusals first, cheapest first, all before OUT is touched.
  OMBREL_TRY(manifest.validate());
  OMBREL_TRY(check_channel_name(request.channel));
  std::optional<SigningKey> key;
  if (request.signing_key) {
    key = OMBREL_TRY(SigningKey::load(*request.signing_key));
  }
  const auto current = OMBREL_TRY(read_channel(request.out, request.channel));
  const std::vector<std::string> guard_problems =
      replacement_problems(current ? &current->envelope : nullptr, manifest, key.has_value(), true);
  OMBREL_TRY(refuse_unless_forced(guard_problems, request.force));
  SourceTree tree = OMBREL_TRY(collect_source_files(request.source));
  OMBREL_TRY(check_out_outside_source(request.source, request.out));
  std::vector<std::string> keys;
  keys.reserve(tree.files.size());
  for (const SourceFile& file : tree.files) {
    keys.push_back(file.key);
  }
  const std::vector<std::string> clashes = OMBREL_TRY(find_name_clashes(keys, request.source));
  OMBREL_TRY(refuse_clashes(clashes, request.case_sensitive_only));
  manifest = OMBREL_TRY(hash_files(std::move(manifest), tree.files, observe));
  OMBREL_TRY(manifest.validate());
  std::optional<ManifestSignature> signature;
  if (key) {
    signature = OMBREL_TRY(sign_manifest(manifest, *key));
  }

  ReleaseSummary summary{.manifest_path = channel_manifest_path(request.out, request.channel),
                         .history_path =
                             history_manifest_path(request.out, request.channel, request.version),
                         .files = tree.files.size(),
                         .bytes = total_size(tree.files),
                         .public_key = key ? std::optional(key->public_key()) : std::nullopt,
                         .skipped = std::move(tree.skipped),
                         .repaired_blobs = {},
                         .warnings = clashes,
                         .dry_run = request.dry_run};
  summary.warnings.insert(summary.warnings.end(), guard_problems.begin(), guard_problems.end());
  if (request.dry_run) {
    OMBREL_TRY(store_blobs(blobs_dir(request.out), tree.files, manifest, observe, true, summary));
    return summary;
  }
  const OutLock lock = OMBREL_TRY(OutLock::take(request.out));
  // Read again under the lock: another release may have moved the channel on
  // between the first look and now.
  const auto locked_current = OMBREL_TRY(read_channel(request.out, request.channel));
  OMBREL_TRY(refuse_unless_forced(
      replacement_problems(locked_current ? &locked_current->envelope : nullptr, manifest,
                           key.has_value(), true),
      request.force));
  const std::filesystem::path blobs = blobs_dir(request.out);
  OMBREL_TRY_CONTEXT(create_directory_chain(blobs), "create " + display_path(blobs));
  OMBREL_TRY(store_blobs(blobs, tree.files, manifest, observe, false, summary));
  OMBREL_TRY(make_blobs_durable(blobs));
  OMBREL_TRY(
      write_manifest_document(request.out, manifest, manifest_document(manifest, signature)));
  return summary;
}

} // namespace ombrel::publish
