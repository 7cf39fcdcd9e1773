#include "blob_md5_record.hpp"
#include "push_bodies.hpp"

#include <ombrel/core/server_layout.hpp>
#include <ombrel/core/utf8.hpp>
#include <ombrel/objstore/store_text.hpp>
#include <ombrel/publisher/chunk_index_store.hpp>
#include <ombrel/publisher/push.hpp>
#include <ombrel/publisher/release_store.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace ombrel::publish {
namespace {

constexpr std::string_view k_blob_cache = "public, max-age=31536000, immutable";
// A channel's manifest changes under the same name with every release.
constexpr std::string_view k_channel_cache = "no-cache";
// A history manifest is never rewritten, but gc may remove it; a day keeps a
// removed one from being served for long.
constexpr std::string_view k_history_cache = "public, max-age=86400";

struct Upload {
  std::string key;
  std::uint64_t size = 0;
  // Blobs are read from their file as they are sent, manifests and chunk
  // indexes from memory.
  std::filesystem::path blob_path;
  std::string blob_digest;
  std::shared_ptr<const std::string> bytes;
  std::vector<std::pair<std::string, std::string>> headers;
};

using Remote = std::map<std::string, objstore::ListedObject, std::less<>>;

// An object whose key does not tell its contents is compared by its MD5, the
// ETag of a single-part upload.
bool in_place(const Remote& remote, std::string_view key, const std::string& bytes) {
  const auto found = remote.find(key);
  return found != remote.end() && found->second.size == bytes.size() &&
         found->second.etag == md5_hex(bytes);
}

class Pusher {
public:
  Pusher(const PushRequest& request, const ProgressObserver& observe,
         const UploadObserver& uploaded)
      : m_request(request), m_observe(observe), m_uploaded(uploaded) {
    m_summary.dry_run = request.dry_run;
    std::optional<std::string> warning;
    m_md5s = BlobMd5Record::load(blob_md5_path(request.out), warning);
    m_loaded_md5s = m_md5s;
    if (warning) {
      m_summary.warnings.push_back(std::move(*warning));
    }
  }

  Status plan(const Remote& remote) {
    std::map<std::string, std::uint64_t> blobs;
    std::vector<std::pair<std::string, PublishedManifest>> channels;
    std::vector<std::pair<std::string, PublishedManifest>> history;
    for (const std::string& channel : OMBREL_TRY(channel_names(m_request.out))) {
      channels.emplace_back(
          server_layout::channel_manifest_path(channel),
          OMBREL_TRY(read_published(channel_manifest_path(m_request.out, channel))));
    }
    if (channels.empty()) {
      return fail("found no channel manifest in " +
                  display_path(m_request.out / server_layout::k_channels_dir) +
                  ": nothing to push");
    }
    for (const std::string& channel : OMBREL_TRY(history_channels(m_request.out))) {
      for (const std::filesystem::path& path : OMBREL_TRY(history_paths(m_request.out, channel))) {
        history.emplace_back(server_layout::history_dir_path(channel) + "/" +
                                 path.filename().string(),
                             OMBREL_TRY(read_published(path)));
      }
    }
    const auto name_blobs = [&](const PublishedManifest& manifest) {
      for (const auto& [name, file] : manifest.envelope.manifest.files) {
        blobs.emplace(file.sha256, file.size);
      }
    };
    for (const auto& [key, manifest] : channels) {
      name_blobs(manifest);
    }
    for (const auto& [key, manifest] : history) {
      name_blobs(manifest);
    }
    // Manifests first: a blob counts as in place only when one of them is.
    std::set<std::string, std::less<>> named_in_bucket;
    for (auto& [key, manifest] : history) {
      OMBREL_TRY(
          plan_manifest(remote, key, manifest, k_history_cache, m_stages[1], named_in_bucket));
    }
    for (auto& [key, manifest] : channels) {
      OMBREL_TRY(
          plan_manifest(remote, key, manifest, k_channel_cache, m_stages[2], named_in_bucket));
    }
    for (const auto& [digest, size] : blobs) {
      m_summary.named_blob_keys.insert(server_layout::blob_path(digest));
    }
    for (const auto& [digest, size] : blobs) {
      // The key holds the digest, which the store checked on upload, but
      // anyone holding the bucket's keys may have overwritten the object
      // since: only its ETag tells. One that no manifest in the bucket names
      // may be removed by a gc running beside this push, unless it is young:
      // an old one is sent again, which makes it young.
      std::string key = server_layout::blob_path(digest);
      if (const auto found = remote.find(key);
          found != remote.end() && found->second.size == size &&
          (named_in_bucket.contains(digest) || young_enough(found->second)) &&
          same_blob(found->second, digest, size)) {
        found_in_place(key);
        continue;
      }
      m_stages[0].push_back({.key = std::move(key),
                             .size = size,
                             .blob_path = blobs_dir(m_request.out) / digest,
                             .blob_digest = digest,
                             .bytes = nullptr,
                             .headers = headers("application/octet-stream", k_blob_cache, false)});
    }
    m_md5s.keep_only(blobs);
    plan_chunk_indexes(remote, blobs);
    for (const auto& stage : m_stages) {
      for (const Upload& upload : stage) {
        m_progress.items_total += 1;
        m_progress.bytes_total += upload.size;
      }
    }
    return {};
  }

  Status run(std::vector<objstore::BucketClient>& clients) {
    OMBREL_TRY(open_objects_in_place(clients));
    for (const auto& stage : m_stages) {
      const auto send = [&](objstore::BucketClient& client, std::size_t index) -> Status {
        OMBREL_TRY(upload(client, stage[index]));
        confirmed(stage[index]);
        return {};
      };
      OMBREL_TRY(run_stage(stage.size(), clients, send));
    }
    return {};
  }

  // Keeps what this push learnt of its blobs' MD5s, even when it stopped
  // part way: every one recorded was read or confirmed.
  void save_md5s() {
    if (m_request.dry_run || m_md5s == m_loaded_md5s) {
      return;
    }
    if (Status saved = m_md5s.save(blob_md5_path(m_request.out)); !saved) {
      m_summary.warnings.push_back(saved.error().one_line() +
                                   "; the next push reads the blobs it finds in the bucket");
    }
  }

  PushSummary take() && { return std::move(m_summary); }

private:
  // A multipart upload's ETag ("...-N") is no MD5 of the body, so such an
  // object is never taken for the blob. A blob with no recorded MD5 is read
  // once; one that does not read as its name is sent, and the upload
  // refuses it, saying why.
  // Stored within half the grace period: a gc keeps it for the other half
  // at least, long after this push's manifests name it.
  [[nodiscard]] bool young_enough(const objstore::ListedObject& listed) const {
    const auto now = static_cast<std::int64_t>(m_request.now_unix);
    return listed.last_modified_unix <= now &&
           static_cast<std::uint64_t>(now - listed.last_modified_unix) <
               m_request.grace_seconds / 2;
  }

  bool same_blob(const objstore::ListedObject& listed, const std::string& digest,
                 std::uint64_t size) {
    const std::string_view etag = unquoted_etag(listed.etag);
    if (etag.find('-') != std::string_view::npos) {
      return false;
    }
    std::optional<std::string> md5 = m_md5s.md5(digest);
    if (!md5) {
      const std::filesystem::path path = blobs_dir(m_request.out) / digest;
      auto read = blob_md5(path, digest, size, display_path(path));
      if (!read) {
        return false;
      }
      m_md5s.record(digest, *read);
      md5 = std::move(*read);
    }
    return etag == *md5;
  }

  void found_in_place(const std::string& key) {
    ++m_summary.unchanged;
    m_in_place.push_back(key);
    if (key.starts_with(server_layout::k_channels_dir)) {
      m_channel_in_place = key;
    }
  }

  // An object in place is skipped, so a push that asks for public-read
  // after one that did not would leave players refused. Objects pushed
  // together share their ACL: one look without credentials, at a channel
  // manifest if one is in place, tells whether they need opening.
  Status open_objects_in_place(std::vector<objstore::BucketClient>& clients) {
    if (m_request.visibility != Visibility::public_read || m_in_place.empty()) {
      return {};
    }
    const std::string& probe = m_channel_in_place.empty() ? m_in_place.front() : m_channel_in_place;
    if (OMBREL_TRY(clients[0].readable_anonymously(probe))) {
      return {};
    }
    m_summary.made_public_read = m_in_place.size();
    if (m_request.dry_run) {
      return {};
    }
    return run_stage(m_in_place.size(), clients,
                     [&](objstore::BucketClient& client, std::size_t index) {
                       return client.make_public_read(m_in_place[index]);
                     });
  }

  std::vector<std::pair<std::string, std::string>>
  headers(std::string_view type, std::string_view cache, bool gzip) const {
    std::vector<std::pair<std::string, std::string>> list = {{"Content-Type", std::string(type)},
                                                             {"Cache-Control", std::string(cache)}};
    if (gzip) {
      list.emplace_back("Content-Encoding", "gzip");
    }
    if (m_request.visibility == Visibility::public_read) {
      list.emplace_back("x-amz-acl", "public-read");
    }
    return list;
  }

  // Adds the blobs `manifest` names to `named_in_bucket` when the bucket
  // already holds it as it would be sent.
  Status plan_manifest(const Remote& remote, std::string key, const PublishedManifest& manifest,
                       std::string_view cache, std::vector<Upload>& stage,
                       std::set<std::string, std::less<>>& named_in_bucket) {
    const std::string& document = manifest.document;
    const bool gzip = m_request.manifest_encoding == ManifestEncoding::gzip;
    auto bytes = std::make_shared<const std::string>(
        gzip ? OMBREL_TRY_CONTEXT(gzip_deterministic(document), "compress " + key) : document);
    if (in_place(remote, key, *bytes)) {
      found_in_place(key);
      for (const auto& [name, file] : manifest.envelope.manifest.files) {
        named_in_bucket.insert(file.sha256);
      }
      return {};
    }
    const std::uint64_t size = bytes->size();
    stage.push_back({.key = std::move(key),
                     .size = size,
                     .blob_path = {},
                     .blob_digest = {},
                     .bytes = std::move(bytes),
                     .headers = headers("application/json", cache, gzip)});
    return {};
  }

  // The index beside each blob goes with the blobs, so that it is in place
  // before any manifest names the blob, and as a blob goes: immutable, since
  // the blob fixes its contents. Indexes only save bytes: one that does not
  // read as its blob's is left out with a warning, and the push goes on.
  void plan_chunk_indexes(const Remote& remote, const std::map<std::string, std::uint64_t>& blobs) {
    if (blobs.empty()) {
      return;
    }
    const std::filesystem::path dir = blobs_dir(m_request.out);
    const auto held = DirectoryHandle::open(dir);
    if (!held) {
      m_summary.warnings.push_back("no chunk index uploaded: open " + display_path(dir) + ": " +
                                   held.error().one_line());
      return;
    }
    for (const auto& [digest, size] : blobs) {
      const std::filesystem::path shown = dir / chunk_index_file_name(digest);
      const auto read = read_chunk_index_file(*held, dir, digest, size);
      if (!read) {
        m_summary.warnings.push_back(read.error().one_line() + "; not uploaded");
        continue;
      }
      if (read->check.state == ChunkIndexState::unsound) {
        m_summary.warnings.push_back(
            display_path(shown) +
            " is not a sound chunk index of its blob: " + read->check.problem + "; not uploaded");
      }
      if (read->check.state != ChunkIndexState::sound) {
        continue;
      }
      auto bytes = std::make_shared<const std::string>(
          reinterpret_cast<const char*>(read->bytes.data()), read->bytes.size());
      std::string key = server_layout::chunk_index_path(digest);
      if (in_place(remote, key, *bytes)) {
        found_in_place(key);
        continue;
      }
      const std::uint64_t length = bytes->size();
      m_stages[0].push_back({.key = std::move(key),
                             .size = length,
                             .blob_path = {},
                             .blob_digest = {},
                             .bytes = std::move(bytes),
                             .headers = headers("application/octet-stream", k_blob_cache, false)});
    }
  }

  Status upload(objstore::BucketClient& client, const Upload& upload) {
    if (m_request.dry_run) {
      return {};
    }
    objstore::PutObject object{.headers = upload.headers, .content_sha256 = {}, .body = {}};
    std::function<std::string()> sent_md5;
    if (upload.bytes) {
      object.content_sha256 = sha256_hex(*upload.bytes);
      object.body = memory_body(upload.bytes);
      sent_md5 = [md5 = md5_hex(*upload.bytes)] { return md5; };
    } else {
      object.content_sha256 = upload.blob_digest;
      BlobBody blob = OMBREL_TRY(blob_body(upload.blob_path, upload.blob_digest, upload.size,
                                           display_path(upload.blob_path)));
      object.body = std::move(blob.body);
      sent_md5 = std::move(blob.sent_md5);
    }
    const std::optional<std::string> etag = OMBREL_TRY(client.put(upload.key, object));
    if (Status confirmed = check_confirmed(client.shown(upload.key), etag, sent_md5());
        !confirmed) {
      return fail(objstore::shown_store_error(confirmed.error(), client.config().credentials));
    }
    if (!upload.blob_digest.empty()) {
      const std::lock_guard lock(m_mutex);
      m_md5s.record(upload.blob_digest, sent_md5());
    }
    return {};
  }

  void confirmed(const Upload& upload) {
    const std::lock_guard lock(m_mutex);
    m_summary.uploaded.push_back(upload.key);
    m_summary.bytes += upload.size;
    m_progress.items_done += 1;
    m_progress.bytes_done += upload.size;
    if (m_uploaded) {
      m_uploaded(upload.key);
    }
    if (!m_request.dry_run) {
      tell(m_observe, m_progress);
    }
  }

  // Runs `step` for every index below `count`, spread over the clients, and
  // stops at the first failure.
  Status run_stage(std::size_t count, std::vector<objstore::BucketClient>& clients,
                   const std::function<Status(objstore::BucketClient&, std::size_t)>& step) {
    std::atomic<std::size_t> next = 0;
    std::atomic<bool> failed = false;
    std::optional<Error> first_failure;
    const auto work = [&](objstore::BucketClient& client) {
      while (!failed) {
        const std::size_t index = next++;
        if (index >= count) {
          return;
        }
        if (Status status = step(client, index); !status) {
          const std::lock_guard lock(m_mutex);
          if (!failed.exchange(true)) {
            first_failure = std::move(status).error();
          }
          return;
        }
      }
    };
    const std::size_t workers = std::min(clients.size(), count);
    std::vector<std::jthread> threads;
    for (std::size_t i = 1; i < workers; ++i) {
      threads.emplace_back(work, std::ref(clients[i]));
    }
    if (workers > 0) {
      work(clients[0]);
    }
    threads.clear();
    if (first_failure) {
      return fail(std::move(*first_failure));
    }
    return {};
  }

  const PushRequest& m_request;
  const ProgressObserver& m_observe;
  const UploadObserver& m_uploaded;
  // Blobs and their indexes, then history manifests, then channel manifests.
  std::array<std::vector<Upload>, 3> m_stages;
  // Keys the listing showed as they would be sent.
  std::vector<std::string> m_in_place;
  std::string m_channel_in_place;
  std::mutex m_mutex;
  BlobMd5Record m_md5s;
  BlobMd5Record m_loaded_md5s;
  WorkProgress m_progress{.work = Work::uploading_files};
  PushSummary m_summary;
};

} // namespace

Result<PushSummary> push_to_bucket(const PushRequest& request, const ProgressObserver& observe,
                                   const UploadObserver& uploaded) {
  const OutLock lock = OMBREL_TRY(OutLock::take(request.out));
  std::vector<objstore::BucketClient> clients;
  for (std::size_t i = 0; i < std::max<std::size_t>(request.jobs, 1); ++i) {
    clients.emplace_back(request.store);
  }
  Remote remote;
  for (objstore::ListedObject& object : OMBREL_TRY(clients[0].list())) {
    std::string key = object.key;
    remote.emplace(std::move(key), std::move(object));
  }
  Pusher pusher(request, observe, uploaded);
  OMBREL_TRY(pusher.plan(remote));
  Status pushed = pusher.run(clients);
  pusher.save_md5s();
  PushSummary summary = std::move(pusher).take();
  if (!pushed) {
    return fail(std::move(pushed).error().context(
        "push stopped after uploading " + std::to_string(summary.uploaded.size()) +
        " objects; channel manifests not yet uploaded stay as they were, and pushing again "
        "finishes"));
  }
  return summary;
}

std::string push_summary_text(const PushSummary& summary) {
  std::string text;
  for (const std::string& warning : summary.warnings) {
    text += "warning: " + warning + "\n";
  }
  text += std::string(summary.dry_run ? "dry run, nothing uploaded: would upload " : "uploaded ") +
          std::to_string(summary.uploaded.size()) + " objects (" + std::to_string(summary.bytes) +
          " bytes), " + std::to_string(summary.unchanged) + " already in place";
  if (summary.made_public_read > 0) {
    text += std::string(summary.dry_run ? ", of which it would make " : ", of which it made ") +
            std::to_string(summary.made_public_read) + " public-read";
  }
  return text + "\n";
}

} // namespace ombrel::publish
