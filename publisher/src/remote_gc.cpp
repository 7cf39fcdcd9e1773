#include <ombrel/core/manifest.hpp>
#include <ombrel/core/server_layout.hpp>
#include <ombrel/publisher/remote_gc.hpp>

#include <zlib.h>

#include <set>

namespace ombrel::publish {
namespace {

constexpr std::size_t k_digest_length = 64;
// Far beyond any manifest; a body inflating past it is refused.
constexpr std::size_t k_manifest_limit = std::size_t{256} << 20;

bool is_blob_key(std::string_view key) {
  const std::string prefix = std::string(server_layout::k_blobs_dir) + "/";
  if (!key.starts_with(prefix) || key.size() != prefix.size() + k_digest_length) {
    return false;
  }
  for (const char c : key.substr(prefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

bool is_manifest_key(std::string_view key) {
  return key.ends_with(server_layout::k_manifest_suffix) &&
         (key.starts_with(std::string(server_layout::k_channels_dir) + "/") ||
          key.starts_with(std::string(server_layout::k_releases_dir) + "/"));
}

// A manifest stored gzip-encoded comes back as stored.
Result<std::string> decoded(std::string body) {
  if (body.size() < 2 || static_cast<unsigned char>(body[0]) != 0x1f ||
      static_cast<unsigned char>(body[1]) != 0x8b) {
    return body;
  }
  z_stream stream{};
  if (inflateInit2(&stream, 15 + 32) != Z_OK) {
    return fail("cannot start gzip decoding");
  }
  std::string out;
  std::array<char, 65536> buffer{};
  stream.next_in = reinterpret_cast<Bytef*>(body.data());
  stream.avail_in = static_cast<uInt>(body.size());
  int result = Z_OK;
  while (result == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
    stream.avail_out = static_cast<uInt>(buffer.size());
    result = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer.data(), buffer.size() - stream.avail_out);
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

} // namespace

Result<RemoteGcSummary> collect_remote_garbage(const RemoteGcRequest& request,
                                               const ProgressObserver& observe) {
  objstore::BucketClient client(request.store);
  const std::vector<objstore::ListedObject> objects = OMBREL_TRY(client.list());
  std::set<std::string> named;
  bool any_channel = false;
  for (const objstore::ListedObject& object : objects) {
    if (!is_manifest_key(object.key)) {
      continue;
    }
    any_channel = any_channel || object.key.starts_with(server_layout::k_channels_dir);
    std::string stored = OMBREL_TRY_CONTEXT(
        client.get(object.key), "read " + client.shown(object.key) + "; nothing was removed");
    const std::string body =
        OMBREL_TRY_CONTEXT(decoded(std::move(stored)), "read " + client.shown(object.key));
    const ManifestEnvelope envelope =
        OMBREL_TRY_CONTEXT(manifest_envelope_from_slice(std::as_bytes(std::span(body))),
                           "read " + client.shown(object.key) + "; nothing was removed");
    for (const auto& [name, file] : envelope.manifest.files) {
      named.insert(server_layout::blob_path(file.sha256));
    }
  }
  if (!any_channel) {
    return fail("found no channel manifest in " +
                client.shown(std::string(server_layout::k_channels_dir) + "/") +
                ": every blob would look unused, so none is removed");
  }
  RemoteGcSummary summary{.blobs = {}, .bytes = 0, .young = 0, .dry_run = request.dry_run};
  std::vector<const objstore::ListedObject*> removals;
  const auto is_young = [&](std::int64_t modified) {
    const auto now = static_cast<std::int64_t>(request.now_unix);
    return modified > now || static_cast<std::uint64_t>(now - modified) < request.grace_seconds;
  };
  for (const objstore::ListedObject& object : objects) {
    if (!is_blob_key(object.key) || named.contains(object.key)) {
      continue;
    }
    if (is_young(object.last_modified_unix)) {
      ++summary.young;
      continue;
    }
    removals.push_back(&object);
  }
  WorkProgress progress{.work = Work::removing_files, .items_total = removals.size()};
  for (const objstore::ListedObject* object : removals) {
    if (!request.dry_run) {
      // A push beside this one may have stored the blob again since the
      // listing, to name it from a manifest it is about to upload: asked
      // for just before its removal, it shows that by its age.
      const std::optional<std::int64_t> modified = OMBREL_TRY(client.last_modified(object->key));
      const bool still_old = modified && !is_young(*modified);
      if (still_old) {
        OMBREL_TRY(client.remove(object->key));
      } else if (modified) {
        ++summary.young;
      }
      ++progress.items_done;
      tell(observe, progress);
      if (!still_old) {
        continue;
      }
    } else {
      ++progress.items_done;
    }
    summary.blobs.push_back(object->key);
    summary.bytes += object->size;
  }
  return summary;
}

std::string remote_gc_text(const RemoteGcSummary& summary) {
  const std::string verb = summary.dry_run ? "would remove " : "remove   ";
  std::string text;
  for (const std::string& key : summary.blobs) {
    text += verb + key + "\n";
  }
  text += std::string(summary.dry_run ? "dry run, nothing removed: would remove " : "removed ") +
          std::to_string(summary.blobs.size()) + " blobs (" + std::to_string(summary.bytes) +
          " bytes); kept " + std::to_string(summary.young) +
          " unnamed blobs younger than the grace period\n";
  return text;
}

} // namespace ombrel::publish
