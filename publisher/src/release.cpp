#include <ombrel/publisher/release.hpp>

#include <ombrel/core/fsutil.hpp>
#include <ombrel/core/posix_file.hpp>
#include <ombrel/core/posix_path.hpp>
#include <ombrel/core/signing.hpp>
#include <ombrel/core/utf8.hpp>
#include <ombrel/publisher/blob_store.hpp>
#include <ombrel/publisher/channel_guard.hpp>
#include <ombrel/publisher/chunk_index_store.hpp>
#include <ombrel/publisher/history_entry.hpp>
#include <ombrel/publisher/portable_names.hpp>
#include <ombrel/publisher/release_store.hpp>
#include <ombrel/publisher/signing_key.hpp>
#include <ombrel/publisher/source_tree.hpp>
#include <ombrel/publisher/stat_cache.hpp>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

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
  // Both would be a directory, not a channel, in every path built from the
  // name: channels/...json, releases/../ and retired/../ lead out of their place.
  if (channel == "." || channel == "..") {
    return fail("channel name " + std::string(channel) +
                " cannot name a file on a server: . and .. stand for directories");
  }
  if (channel.empty()) {
    return fail("channel name is empty");
  }
  if (const std::size_t name = channel_manifest_path({}, channel).filename().native().size();
      name > k_name_max) {
    return fail("channel name of " + std::to_string(channel.size()) +
                " bytes is too long: its manifest's file name would be " + std::to_string(name) +
                " bytes, over the " + std::to_string(k_name_max) + " bytes a file name can hold");
  }
  return {};
}

Status check_version_label(std::string_view channel, std::string_view version) {
  if (const std::size_t name =
          history_manifest_path({}, channel, version).filename().native().size();
      name > k_name_max) {
    return fail("release version of " + std::to_string(version.size()) +
                " bytes is too long: its history file name would be " + std::to_string(name) +
                " bytes, over the " + std::to_string(k_name_max) + " bytes a file name can hold");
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

// Reading, hashing and writing many small files is mostly waiting on one
// system call after another; a few threads keep the disk and the cores busy.
std::size_t worker_count(std::size_t files) {
  constexpr std::size_t k_most_workers = 4;
  const std::size_t cores = std::max<std::size_t>(1, std::thread::hardware_concurrency());
  return std::clamp<std::size_t>(std::min(cores, files), 1, k_most_workers);
}

// What a release learns of its files and blobs for the next one.
struct StatCaches {
  StatCache sources;
  StatCache blobs;
};

// Every file read once where it fits in memory, except those the source
// cache vouches for: hashed, and its blob written when OUT lacks it.
Result<Manifest> hash_and_store(Manifest manifest, const std::vector<SourceFile>& files,
                                const BlobsDir& blobs, const ProgressObserver& observe,
                                ReleaseSummary& summary, StatCaches& caches,
                                std::vector<std::string>& written) {
  std::vector<std::optional<Result<StoredFile>>> stored(files.size());
  SettledBlobs settled;
  std::atomic<std::size_t> next = 0;
  std::atomic<bool> failed = false;
  std::mutex progress_mutex;
  WorkProgress progress{
      .work = Work::hashing_files, .items_total = files.size(), .bytes_total = total_size(files)};
  const auto work = [&] {
    for (std::size_t i = next++; i < files.size() && !failed; i = next++) {
      stored[i] = store_file(blobs, files[i], caches.sources.digest(files[i].key, files[i].stamp),
                             settled, caches.blobs);
      failed = failed || !*stored[i];
      const std::scoped_lock lock(progress_mutex);
      ++progress.items_done;
      progress.bytes_done += files[i].size;
      observe(progress);
    }
  };
  {
    std::vector<std::jthread> workers;
    for (std::size_t n = 1; n < worker_count(files.size()); ++n) {
      workers.emplace_back(work);
    }
    work();
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!stored[i]) {
      continue;
    }
    const StoredFile file = OMBREL_TRY(std::move(*stored[i]));
    // The stamp from the listing, before the file was read: a change after
    // it shows as another stamp next time.
    caches.sources.record(files[i].key, files[i].stamp, file.sha256);
    if (file.blob_stamp) {
      caches.blobs.record(file.sha256, *file.blob_stamp, file.sha256);
    }
    if (file.chunk_index_written) {
      written.push_back(chunk_index_file_name(file.sha256));
    }
    if (file.blob != BlobState::intact) {
      ++summary.new_blobs;
      written.push_back(file.sha256);
      summary.new_bytes += file.size;
      if (file.blob == BlobState::damaged) {
        summary.repaired_blobs.push_back(file.sha256);
      }
    }
    manifest.files.emplace(
        files[i].key,
        ManifestFile{.size = file.size, .sha256 = file.sha256, .executable = files[i].executable});
  }
  return manifest;
}

struct LoadedCaches {
  StatCaches caches;
  std::vector<std::string> warnings;
};

LoadedCaches load_caches(const std::filesystem::path& out,
                         const std::filesystem::path& source_root) {
  std::optional<std::string> source_warning;
  std::optional<std::string> blob_warning;
  LoadedCaches loaded{
      .caches = {.sources = StatCache::load(source_cache_path(out, source_root),
                                            source_root.native(), source_warning),
                 .blobs = StatCache::load(blob_cache_path(out), std::string(k_blob_cache_scope),
                                          blob_warning)},
      .warnings = {}};
  for (const auto& warning : {source_warning, blob_warning}) {
    if (warning) {
      loaded.warnings.push_back(*warning);
    }
  }
  // Blobs no file of this release names are still the blobs that were checked.
  loaded.caches.blobs.carry_over();
  return loaded;
}

// The release is out by now: a cache that cannot be written costs the next
// release a hash of every file, nothing more, so it is a warning.
void save_caches(const std::filesystem::path& out, const std::filesystem::path& source_root,
                 const StatCaches& caches, ReleaseSummary& summary) {
  for (const auto& [cache, path] : {std::pair(&caches.sources, source_cache_path(out, source_root)),
                                    std::pair(&caches.blobs, blob_cache_path(out))}) {
    if (const Status saved = cache->save(path); !saved) {
      std::string reason;
      for (const std::string& link : saved.error().chain()) {
        reason += (reason.empty() ? "" : ": ") + link;
      }
      summary.warnings.push_back("stat cache not kept: " + reason);
    }
  }
}

} // namespace

Result<ManifestSignature> sign_manifest(const Manifest& manifest, const SigningKey& key) {
  const std::string canonical = OMBREL_TRY(canonical_manifest_bytes(manifest));
  // Signed before the record is built: OMBREL_TRY's early return from inside
  // an initializer would skip the destructors of the members already made.
  std::string text = OMBREL_TRY(key.sign(canonical));
  ManifestSignature signature{.algorithm = std::string(k_algorithm),
                              .public_key = key.public_key(),
                              .signature = std::move(text)};
  OMBREL_TRY_CONTEXT(verify_manifest_signature(manifest, signature, key.public_key()),
                     "check the new manifest signature");
  return signature;
}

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
  OMBREL_TRY(check_version_label(request.channel, request.version));
  std::optional<SigningKey> key;
  if (request.signing_key) {
    key = OMBREL_TRY(SigningKey::load(*request.signing_key));
  }
  const std::optional<std::string> next_key = key ? std::optional(key->public_key()) : std::nullopt;
  ChannelCheck check =
      OMBREL_TRY(check_channel(request.out, manifest, next_key, VersionCheck::newer_required));
  OMBREL_TRY(refuse_unless_overridden(check.problems, request.overrides));
  OMBREL_TRY(refuse_history_rewrite_early(request.out, manifest, next_key));
  // Read while the tree is listed: one waits on the file system, the other
  // mostly on the processor.
  const std::filesystem::path source_root = OMBREL_TRY(resolved(request.source));
  std::future<LoadedCaches> loading =
      std::async(std::launch::async, load_caches, std::cref(request.out), std::cref(source_root));
  SourceTree tree = OMBREL_TRY(collect_source_files(request.source, key ? &*key : nullptr));
  OMBREL_TRY(check_out_outside_source(request.source, request.out));
  std::vector<std::string> keys;
  keys.reserve(tree.files.size());
  for (const SourceFile& file : tree.files) {
    keys.push_back(file.key);
  }
  const std::vector<std::string> clashes = OMBREL_TRY(find_name_clashes(keys, request.source));
  OMBREL_TRY(refuse_clashes(clashes, request.case_sensitive_only));
  ReleaseSummary summary{.manifest_path = channel_manifest_path(request.out, request.channel),
                         .history_path =
                             history_manifest_path(request.out, request.channel, request.version),
                         .files = tree.files.size(),
                         .bytes = total_size(tree.files),
                         .new_blobs = 0,
                         .new_bytes = 0,
                         .public_key = key ? std::optional(key->public_key()) : std::nullopt,
                         .skipped = std::move(tree.skipped),
                         .repaired_blobs = {},
                         .warnings = clashes,
                         .new_channel = check.new_channel,
                         .dry_run = request.dry_run};
  std::ranges::copy(override_warnings(check.problems), std::back_inserter(summary.warnings));
  const std::filesystem::path blobs = blobs_dir(request.out);
  LoadedCaches loaded = loading.get();
  // The blobs this release wrote, which it makes durable before any manifest.
  std::vector<std::string> written;
  StatCaches& caches = loaded.caches;
  std::ranges::copy(loaded.warnings, std::back_inserter(summary.warnings));
  if (request.dry_run) {
    OMBREL_TRY(hash_and_store(std::move(manifest), tree.files,
                              BlobsDir{.path = blobs, .writable = {}}, observe, summary, caches,
                              written));
    return summary;
  }
  const OutLock lock = OMBREL_TRY(OutLock::take(request.out));
  // Read again under the lock: another release may have moved the channel on
  // between the first look and now.
  const ChannelCheck locked_check = OMBREL_TRY(recheck_channel(
      std::move(check), request.out, manifest, next_key, VersionCheck::newer_required));
  OMBREL_TRY(refuse_unless_overridden(locked_check.problems, request.overrides));
  OMBREL_TRY(refuse_history_rewrite_early(request.out, manifest, next_key));
  OMBREL_TRY_CONTEXT(create_directory_chain(blobs), "create " + display_path(blobs));
  const BlobsDir writable{
      .path = blobs,
      .writable = OMBREL_TRY_CONTEXT(DirectoryHandle::open(blobs), "open " + display_path(blobs)),
      .chunk_index_min_size = request.chunk_index_min_size};
  manifest = OMBREL_TRY(
      hash_and_store(std::move(manifest), tree.files, writable, observe, summary, caches, written));
  OMBREL_TRY(manifest.validate());
  std::optional<ManifestSignature> signature;
  if (key) {
    signature = OMBREL_TRY(sign_manifest(manifest, *key));
  }
  const std::string document = manifest_document(manifest, signature);
  OMBREL_TRY(refuse_history_rewrite(request.out, manifest, document));
  OMBREL_TRY(make_blobs_durable(writable, written));
  OMBREL_TRY(write_manifest_document(request.out, manifest, document, request.now_unix));
  save_caches(request.out, source_root, caches, summary);
  return summary;
}

} // namespace ombrel::publish
