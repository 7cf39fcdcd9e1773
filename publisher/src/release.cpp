#include <ombrel/publisher/release.hpp>

#include <ombrel/core/fsutil.hpp>
#include <ombrel/core/posix_file.hpp>
#include <ombrel/core/posix_path.hpp>
#include <ombrel/core/signing.hpp>
#include <ombrel/core/utf8.hpp>
#include <ombrel/publisher/blob_store.hpp>
#include <ombrel/publisher/portable_names.hpp>
#include <ombrel/publisher/signing_key.hpp>
#include <ombrel/publisher/source_tree.hpp>

#include <fcntl.h>

#include <algorithm>
#include <set>
#include <system_error>

namespace ombrel::publish {
namespace {

constexpr std::string_view k_algorithm = "ed25519";

// The channel becomes the file name channels/{channel}.json and, in the
// patcher, part of the manifest's address.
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

Status sync_directory(const std::filesystem::path& dir) {
  const UniqueFd fd =
      OMBREL_TRY_CONTEXT(open_fd(dir, O_RDONLY | O_DIRECTORY), "open " + display_path(dir));
  OMBREL_TRY_CONTEXT(full_sync(fd), "sync " + display_path(dir));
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
Status store_blobs(const std::filesystem::path& blobs_dir, const std::vector<SourceFile>& files,
                   const Manifest& manifest, const ProgressObserver& observe,
                   ReleaseSummary& summary) {
  OMBREL_TRY_CONTEXT(create_directory_chain(blobs_dir), "create " + display_path(blobs_dir));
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
    if (OMBREL_TRY(store_blob(blobs_dir, file->path, sha256, file->size)) == BlobOutcome::written) {
      ++summary.new_blobs;
      summary.new_bytes += file->size;
    }
    ++progress.files_done;
    progress.bytes_done += file->size;
    observe(progress);
  }
  // The blobs' names must be on disk before the manifest that points at them.
  OMBREL_TRY(sync_directory(blobs_dir));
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
  const std::vector<SourceFile> files = OMBREL_TRY(collect_source_files(request.source));
  OMBREL_TRY(check_out_outside_source(request.source, request.out));
  std::vector<std::string> keys;
  keys.reserve(files.size());
  for (const SourceFile& file : files) {
    keys.push_back(file.key);
  }
  OMBREL_TRY(check_portable_names(keys, request.source));
  manifest = OMBREL_TRY(hash_files(std::move(manifest), files, observe));
  OMBREL_TRY(manifest.validate());
  std::optional<ManifestSignature> signature;
  if (key) {
    signature = OMBREL_TRY(sign_manifest(manifest, *key));
  }

  ReleaseSummary summary{.manifest_path = request.out / "channels" / (request.channel + ".json"),
                         .files = files.size(),
                         .bytes = total_size(files),
                         .public_key = key ? std::optional(key->public_key()) : std::nullopt};
  OMBREL_TRY(store_blobs(request.out / "blobs", files, manifest, observe, summary));
  const std::string document = manifest_document(manifest, signature);
  OMBREL_TRY(write_atomic(summary.manifest_path, std::as_bytes(std::span(document))));
  return summary;
}

} // namespace ombrel::publish
