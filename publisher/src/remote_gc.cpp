/*
 * Removes blobs and chunk indexes from a bucket that no manifest names. collect_remote_garbage
 * lists the bucket once and reads every channel and release manifest in it, gunzipping where
 * needed, to gather the named blob keys. choose_removals then picks the unnamed blobs older than
 * the grace period and the indexes that go with them. Outside a dry run, each chosen blob's age is
 * asked for again just before removal, and indexes are removed before blobs. Removals holds
 * pointers into the listing, so that listing must outlive it.
 */
#include <ombrel/core/manifest.hpp>
#include <ombrel/core/server_layout.hpp>
#include <ombrel/publisher/remote_gc.hpp>

#include <zlib.h>

#include <algorithm>
#include <optional>
#include <set>

namespace ombrel::publish {
namespace {

// Length of a SHA-256 digest written as lowercase hex: 32 bytes at two characters each.
constexpr std::size_t k_digest_length = 64;
// Far beyond any manifest; a body inflating past it is refused.
constexpr std::size_t k_manifest_limit = std::size_t{256} << 20;

bool is_digest(std::string_view text) {
  return text.size() == k_digest_length && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// A blob key is the blobs directory, a slash, then exactly 64 lowercase hex characters. Deeper
// keys and upper-case digests do not match, so neither removal pass takes them.
bool is_blob_key(std::string_view key) {
  const std::string prefix = std::string(server_layout::k_blobs_dir) + "/";
  return key.starts_with(prefix) && is_digest(key.substr(prefix.size()));
}

// The blob key a chunk index "blobs/{sha256}.chunks" belongs to; nothing for other keys.
std::optional<std::string> indexed_blob_key(std::string_view key) {
  if (!key.ends_with(server_layout::k_chunk_index_suffix)) {
    return std::nullopt;
  }
  // Only the suffix is cut, so "blobs/{digest}.chunks" leaves "blobs/{digest}", which must then
  // pass as a blob key itself.
  key.remove_suffix(server_layout::k_chunk_index_suffix.size());
  if (!is_blob_key(key)) {
    return std::nullopt;
  }
  return std::string(key);
}

bool is_manifest_key(std::string_view key) {
  return key.ends_with(server_layout::k_manifest_suffix) &&
         (key.starts_with(std::string(server_layout::k_channels_dir) + "/") ||
          key.starts_with(std::string(server_layout::k_releases_dir) + "/"));
}

// A manifest stored gzip-encoded comes back as stored.
Result<std::string> decoded(std::string body) {
  // Only a body that starts with the gzip magic bytes 0x1f 0x8b is inflated. Any other body,
  // including one shorter than two bytes, is returned unchanged.
  if (body.size() < 2 || static_cast<unsigned char>(body[0]) != 0x1f ||
      static_cast<unsigned char>(body[1]) != 0x8b) {
    return body;
  }
  z_stream stream{};
  // Window bits of 15 plus 32 tell zlib to detect a gzip or zlib header by itself.
  if (inflateInit2(&stream, 15 + 32) != Z_OK) {
    return fail("cannot start gzip decoding");
  }
  std::string out;
  std::array<char, 65536> buffer{};
  stream.next_in = reinterpret_cast<Bytef*>(body.data());
  stream.avail_in = static_cast<uInt>(body.size());
  int result = Z_OK;
  // The loop ends at the first result other than Z_OK. Z_STREAM_END means success; an error code,
  // or a truncated body that stops progress, fails below.
  while (result == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
    stream.avail_out = static_cast<uInt>(buffer.size());
    result = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer.data(), buffer.size() - stream.avail_out);
    // Checked after each 64 KiB chunk, so a body inflating past 256 MiB is stopped early by
    // forcing an error instead of being decoded in full.
    if (out.size() > k_manifest_limit) {
      result = Z_MEM_ERROR;
    }
  }
  inflateEnd(&stream);
  if (result != Z_STREAM_END) {
    return fail("gzip body does not decode");
  }
  return out;
}

// The blob keys the manifests below the prefix name.
Result<std::set<std::string>> named_blob_keys(objstore::BucketClient& client,
                                              const std::vector<objstore::ListedObject>& objects,
                                              const RemoteGcRequest& request) {
  // Blobs the caller has just pushed count as named from the start, so they are never chosen.
  // Having such a set at all also counts as seeing a channel.
  std::set<std::string> named = request.pushed_blob_keys.value_or(std::set<std::string>{});
  bool any_channel = request.pushed_blob_keys.has_value();
  for (const objstore::ListedObject& object : objects) {
    if (!is_manifest_key(object.key)) {
      continue;
    }
    any_channel = any_channel || object.key.starts_with(server_layout::k_channels_dir);
    // A manifest that cannot be read, decoded or parsed fails the whole run before any removal,
    // since the blobs it names would otherwise look unused.
    std::string stored = OMBREL_TRY_CONTEXT(
        client.get(object.key), "read " + client.shown(object.key) + "; nothing was removed");
    const std::string body =
        OMBREL_TRY_CONTEXT(decoded(std::move(stored)), "read " + client.shown(object.key));
    const ManifestEnvelope envelope =
        OMBREL_TRY_CONTEXT(manifest_envelope_from_slice(std::as_bytes(std::span(body))),
                           "read " + client.shown(object.key) + "; nothing was removed");
    for (const auto& [name, file] : envelope.manifest.files) {
      // Keys are rebuilt from each file's digest, so files with the same contents add one key.
      named.insert(server_layout::blob_path(file.sha256));
    }
  }
  // With no channel manifest and nothing pushed, every blob would look unnamed. Failing here keeps
  // such a run from removing them all.
  if (!any_channel) {
    return fail("found no channel manifest in " +
                client.shown(std::string(server_layout::k_channels_dir) + "/") +
                ": every blob would look unused, so none is removed");
  }
  return named;
}

// The chosen removals as pointers into the listing, plus the count of unnamed blobs spared for
// being young, which the summary reports.
struct Removals {
  std::vector<const objstore::ListedObject*> blobs;
  std::vector<const objstore::ListedObject*> chunk_indexes;
  std::size_t young_blobs = 0;
};

// Example with now 1000 and a grace of 600: a blob modified at 500 is 500 seconds old and young;
// one modified at 300 is 700 seconds old and may go. Any time after 1000 also counts as young.
bool is_young(std::int64_t modified_unix, const RemoteGcRequest& request) {
  const auto now = static_cast<std::int64_t>(request.now_unix);
  return modified_unix > now ||
         static_cast<std::uint64_t>(now - modified_unix) < request.grace_seconds;
}

Removals choose_removals(const std::vector<objstore::ListedObject>& objects,
                         const std::set<std::string>& named, const RemoteGcRequest& request) {
  const auto young = [&](const objstore::ListedObject& object) {
    return is_young(object.last_modified_unix, request);
  };
  Removals removals;
  // Views into the listed keys, which live for the whole call, so the index pass can ask which
  // blobs are going.
  std::set<std::string_view> removed_blobs;
  for (const objstore::ListedObject& object : objects) {
    if (!is_blob_key(object.key) || named.contains(object.key)) {
      continue;
    }
    if (young(object)) {
      ++removals.young_blobs;
      continue;
    }
    removals.blobs.push_back(&object);
    removed_blobs.insert(object.key);
  }
  // An index goes with its blob whatever its own age; one whose blob is
  // absent or kept unnamed is judged by its own age, as a blob is.
  for (const objstore::ListedObject& object : objects) {
    const auto blob = indexed_blob_key(object.key);
    if (!blob || named.contains(*blob) || (!removed_blobs.contains(*blob) && young(object))) {
      continue;
    }
    removals.chunk_indexes.push_back(&object);
  }
  return removals;
}

// A push beside this one may have stored a blob again since the listing, to
// name it from a manifest it is about to upload: asked for just before the
// removals, it shows that by its age, and it stays with its index. A blob
// gone meanwhile is left out.
Status recheck_blob_ages(objstore::BucketClient& client, const RemoteGcRequest& request,
                         Removals& removals) {
  // Holds the blobs dropped from removal, whether they became young again or vanished. Only a blob
  // still present adds to young_blobs.
  std::set<std::string_view> kept;
  std::vector<const objstore::ListedObject*> still_old;
  for (const objstore::ListedObject* object : removals.blobs) {
    const std::optional<std::int64_t> modified = OMBREL_TRY(client.last_modified(object->key));
    if (modified && !is_young(*modified, request)) {
      still_old.push_back(object);
      continue;
    }
    if (modified) {
      ++removals.young_blobs;
    }
    kept.insert(object->key);
  }
  removals.blobs = std::move(still_old);
  // An index of a kept blob is spared only if it is young itself; an older one is still removed,
  // judged by its own age as in choose_removals.
  std::erase_if(removals.chunk_indexes, [&](const objstore::ListedObject* index) {
    const auto blob = indexed_blob_key(index->key);
    return blob && kept.contains(*blob) && is_young(index->last_modified_unix, request);
  });
  return {};
}

} // namespace

Result<RemoteGcSummary> collect_remote_garbage(const RemoteGcRequest& request,
                                               const ProgressObserver& observe) {
  objstore::BucketClient client(request.store);
  const std::vector<objstore::ListedObject> objects = OMBREL_TRY(client.list());
  // named_blob_keys finishes before anything is chosen, so a manifest read failure leaves the
  // bucket untouched.
  Removals removals =
      choose_removals(objects, OMBREL_TRY(named_blob_keys(client, objects, request)), request);
  if (!request.dry_run) {
    // A dry run skips the recheck, so its list may include blobs that a real run would then keep.
    OMBREL_TRY(recheck_blob_ages(client, request, removals));
  }
  RemoteGcSummary summary{.blobs = {},
                          .chunk_indexes = {},
                          .bytes = 0,
                          .young = removals.young_blobs,
                          .dry_run = request.dry_run};
  WorkProgress progress{.work = Work::removing_files,
                        .items_total = removals.chunk_indexes.size() + removals.blobs.size()};
  // In a dry run nothing is removed and no progress is told, but the loops below still gather each
  // key, so the summary lists what a real run would remove.
  const auto remove = [&](const objstore::ListedObject& object) -> Status {
    if (!request.dry_run) {
      OMBREL_TRY(client.remove(object.key));
    }
    ++progress.items_done;
    if (!request.dry_run) {
      tell(observe, progress);
    }
    return {};
  };
  // Indexes first, so that a run cut short leaves no index of a blob it removed.
  for (const objstore::ListedObject* object : removals.chunk_indexes) {
    OMBREL_TRY(remove(*object));
    summary.chunk_indexes.push_back(object->key);
  }
  for (const objstore::ListedObject* object : removals.blobs) {
    OMBREL_TRY(remove(*object));
    summary.blobs.push_back(object->key);
    // Only blob sizes add to bytes; removed indexes are counted by number alone.
    summary.bytes += object->size;
  }
  return summary;
}

std::string remote_gc_text(const RemoteGcSummary& summary) {
  const std::string verb = summary.dry_run ? "would remove " : "remove   ";
  std::string text;
  // Indexes are listed before blobs, the order in which they are removed.
  for (const auto* group : {&summary.chunk_indexes, &summary.blobs}) {
    for (const std::string& key : *group) {
      text += verb + key + "\n";
    }
  }
  // Example: a dry run choosing 2 blobs of 300 bytes in all, with no indexes and 1 young blob,
  // ends with "dry run, nothing removed: would remove 2 blobs (300 bytes); kept 1 unnamed blobs
  // younger than the grace period".
  text += std::string(summary.dry_run ? "dry run, nothing removed: would remove " : "removed ") +
          std::to_string(summary.blobs.size()) + " blobs (" + std::to_string(summary.bytes) +
          " bytes)" +
          // Named only when there are any, so buckets without indexes read as they always did.
          (summary.chunk_indexes.empty()
               ? std::string()
               : ", " + std::to_string(summary.chunk_indexes.size()) + " chunk indexes") +
          "; kept " + std::to_string(summary.young) +
          " unnamed blobs younger than the grace period\n";
  return text;
}

} // namespace ombrel::publish
