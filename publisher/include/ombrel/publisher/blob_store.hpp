#pragma once

#include <ombrel/core/directory_handle.hpp>
#include <ombrel/core/error.hpp>
#include <ombrel/publisher/source_tree.hpp>
#include <ombrel/publisher/stat_cache.hpp>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

namespace ombrel::publish {

enum class BlobState { absent, intact, damaged };

// What blobs_dir/{sha256} holds now. A blob is intact only when its length
// and its contents' digest match: its name alone proves nothing (a disk fault,
// an interrupted copy or a hand edit leaves a wrong blob under a right name).
// Anything but a regular file at the name (a FIFO, a device, a link) is
// damaged and never read. `blobs` is blobs_dir held open.
[[nodiscard]] Result<BlobState> inspect_blob(const DirectoryHandle& blobs,
                                             const std::filesystem::path& blobs_dir,
                                             std::string_view sha256, std::uint64_t size);
// The same, opening blobs_dir for the one look; a missing blobs_dir holds no blob.
[[nodiscard]] Result<BlobState> inspect_blob(const std::filesystem::path& blobs_dir,
                                             std::string_view sha256, std::uint64_t size);

// inspect_blob that trusts `checked`: a blob whose stamp is the one recorded
// when it was last found or made intact is not read again. The stamp is
// returned with an intact blob, so the caller can record it anew.
struct InspectedBlob {
  BlobState state = BlobState::absent;
  std::optional<FileStamp> stamp;
};
[[nodiscard]] Result<InspectedBlob>
inspect_blob_stamped(const DirectoryHandle& blobs, const std::filesystem::path& blobs_dir,
                     std::string_view sha256, std::uint64_t size, const StatCache& checked);

struct StoredFile {
  std::string sha256;
  // The bytes read, which the digest covers.
  std::uint64_t size = 0;
  // Its blob before this call: anything but intact was (or, in a dry run,
  // would have been) written.
  BlobState blob = BlobState::intact;
  // The blob's stamp, when this call found it intact or wrote it.
  std::optional<FileStamp> blob_stamp;
  // Whether this call wrote the blob's chunk index, which must then be made
  // durable with the blobs.
  bool chunk_index_written = false;
};

// The digests of the blobs one release has checked or is writing, shared by
// the threads that store its files.
class SettledBlobs {
public:
  // True for the first caller with this digest, who then sees to its blob.
  [[nodiscard]] bool claim(const std::string& sha256);

private:
  std::mutex m_mutex;
  std::set<std::string> m_digests;
};

// OUT/blobs: its path, and the directory itself held open when blobs are to
// be written (none in a dry run).
struct BlobsDir {
  std::filesystem::path path;
  std::optional<DirectoryHandle> writable;
  // Blobs of at least this many bytes get a chunk index beside them
  // (chunk_index_store.hpp); 0 for none.
  std::uint64_t chunk_index_min_size = 0;
};

// Hashes `source` (read through open_listed) and makes blobs/{digest} hold its
// contents unless it is intact already (by `checked`, or by its digest) or
// another file of the release claimed the digest first. A small file is read
// once, a large one twice (hashed, then copied with its digest checked
// again). With `known_sha256`, the digest a stat cache vouches for, the
// source is read only when its blob (or its missing chunk index) has to be
// written. A blob is written as a BlobTemporary in blobs and renamed when
// complete, not synced: the caller makes every blob and chunk index it wrote
// durable at once (make_blobs_durable) before any manifest names one. A blob
// this call saw to gets its chunk index as `blobs` asks, kept when one reads
// as the blob's, written otherwise. Without `blobs.writable`, nothing is
// written.
[[nodiscard]] Result<StoredFile> store_file(const BlobsDir& blobs, const SourceFile& source,
                                            const std::optional<std::string>& known_sha256,
                                            SettledBlobs& settled, const StatCache& checked);

// Syncs the data of the files store_file wrote (`written`, by their names in
// blobs_dir: blobs and chunk indexes), then
// blobs_dir and OUT above it for their names: only then may a manifest name
// them. Only these files are waited for, never the rest of the file system.
[[nodiscard]] Status make_blobs_durable(const BlobsDir& blobs,
                                        std::span<const std::string> written);

} // namespace ombrel::publish
