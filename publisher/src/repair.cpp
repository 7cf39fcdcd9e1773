/*
 * Repairs a publish output while holding its lock. A first verify finds unsound blobs and chunk
 * indexes. Blobs are then rewritten from source files whose contents hash to a wanted digest,
 * indexes are rebuilt from intact blobs, and the blobs are made durable. A second verify, with the
 * caller's channel and key, gives the result. Blobs must be repaired before indexes, because an
 * index is rewritten only once inspect_blob finds its blob intact.
 */
#include <ombrel/publisher/repair.hpp>

#include <ombrel/core/utf8.hpp>
#include <ombrel/publisher/blob_store.hpp>
#include <ombrel/publisher/chunk_index_store.hpp>
#include <ombrel/publisher/release_store.hpp>
#include <ombrel/publisher/source_tree.hpp>

#include <algorithm>
#include <map>

namespace ombrel::publish {
namespace {

// An index is written from its blob, so only once the blob is the right one.
Status repair_indexes(const VerifyReport& before, const BlobsDir& blobs, RepairSummary& summary) {
  for (const auto& [sha256, size] : before.unsound_indexes) {
    const BlobState blob = OMBREL_TRY(inspect_blob(*blobs.writable, blobs.path, sha256, size));
    // A blob that is still unsound after the source pass, for instance one no source file matched,
    // leaves its index unrepaired.
    if (blob != BlobState::intact) {
      continue;
    }
    OMBREL_TRY(write_chunk_index_file(*blobs.writable, blobs.path, sha256, size, std::nullopt));
    summary.repaired_indexes.push_back(sha256);
  }
  return {};
}

} // namespace

Result<RepairSummary> repair_blobs(const RepairRequest& request, const ProgressObserver& observe) {
  const OutLock lock = OMBREL_TRY(OutLock::take(request.out));
  const VerifyReport before = OMBREL_TRY(verify_out({.out = request.out,
                                                     .channel = std::nullopt,
                                                     .public_key = std::nullopt,
                                                     .repair_source = std::nullopt},
                                                    observe));
  std::map<std::string, std::uint64_t> wanted(before.unsound_blobs.begin(),
                                              before.unsound_blobs.end());
  RepairSummary summary;
  // With nothing unsound, the blobs directory is not opened and only the second verify runs.
  if (!wanted.empty() || !before.unsound_indexes.empty()) {
    const std::filesystem::path blobs = blobs_dir(request.out);
    const BlobsDir look_only{.path = blobs, .writable = {}};
    const BlobsDir writable{.path = blobs,
                            .writable = OMBREL_TRY_CONTEXT(DirectoryHandle::open(blobs),
                                                           "open " + display_path(blobs))};
    if (!wanted.empty()) {
      const SourceTree tree = OMBREL_TRY(collect_source_files(request.source));
      for (const SourceFile& file : tree.files) {
        // Sizes are compared before hashing. A file whose size matches no wanted blob cannot hash
        // to one, so it is skipped without being read.
        const bool size_wanted =
            std::ranges::any_of(wanted, [&](const auto& blob) { return blob.second == file.size; });
        if (!size_wanted) {
          continue;
        }
        // Hashed first without writing, so that a file no manifest names adds no blob.
        SettledBlobs looked;
        // look_only has no writable handle, which is what lets store_file hash the file here
        // without storing it.
        const StoredFile hashed = OMBREL_TRY(store_file(look_only, file, looked));
        if (!wanted.contains(hashed.sha256)) {
          continue;
        }
        SettledBlobs writing;
        OMBREL_TRY(store_file(writable, file, writing));
        summary.repaired.push_back(hashed.sha256);
        // Erased once written, so a later source file with the same contents is hashed but not
        // written again.
        wanted.erase(hashed.sha256);
      }
    }
    OMBREL_TRY(repair_indexes(before, writable, summary));
    OMBREL_TRY(make_blobs_durable(blobs));
  }
  summary.after = OMBREL_TRY(verify_out({.out = request.out,
                                         .channel = request.channel,
                                         .public_key = request.public_key,
                                         .repair_source = std::nullopt},
                                        observe));
  return summary;
}

} // namespace ombrel::publish
