#pragma once

#include <ombrel/core/directory_handle.hpp>
#include <ombrel/core/error.hpp>
#include <ombrel/publisher/source_tree.hpp>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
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

struct StoredFile {
  std::string sha256;
  // The bytes read, which the digest covers.
  std::uint64_t size = 0;
  // Its blob before this call: anything but intact was (or, in a dry run,
  // would have been) written.
  BlobState blob = BlobState::intact;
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
// contents unless it is intact already or another file of the release claimed the digest first. A
// small file is read once, a large one twice (hashed, then copied with its digest checked again).
// A blob is written as a BlobTemporary in blobs and renamed when complete;
// it is not synced here: the caller makes a whole batch durable with one
// file-system sync before any manifest names it. Without `blobs.writable`,
// nothing is written. A blob this call saw to gets its chunk index as `blobs` asks, kept
// when one reads as the blob's, written otherwise.
[[nodiscard]] Result<StoredFile> store_file(const BlobsDir& blobs, const SourceFile& source,
                                            SettledBlobs& settled);

// One file-system sync for a whole batch of blobs written by store_file,
// before any manifest names them: a sync per blob costs a disk round trip
// per file, which dominates a release of many small files.
[[nodiscard]] Status make_blobs_durable(const std::filesystem::path& blobs_dir);

} // namespace ombrel::publish
