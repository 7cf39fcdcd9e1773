/*
 * Checks a publish output tree and builds a report. verify_out first reads each served channel
 * manifest, then each history manifest. From these it gathers every blob they name, with its size
 * and its first naming. Only after that does it inspect each blob and its chunk index, once per
 * blob in hash order, while reporting progress. Problems are collected as text, never thrown. Then
 * the stamps of intact blobs are offered to the blob stat cache, when the output directory can be
 * locked. verify_text and verify_json render the finished report.
 */
#include <ombrel/publisher/verify.hpp>

#include <ombrel/core/json.hpp>
#include <ombrel/core/posix_path.hpp>
#include <ombrel/core/server_layout.hpp>
#include <ombrel/core/signing.hpp>
#include <ombrel/core/utf8.hpp>
#include <ombrel/publisher/blob_store.hpp>
#include <ombrel/publisher/chunk_index_store.hpp>
#include <ombrel/publisher/release_store.hpp>
#include <ombrel/publisher/stat_cache.hpp>

#include <cerrno>
#include <map>

namespace ombrel::publish {
namespace {

// Value in Verifier's map, which is keyed by the blob's SHA-256.
struct NamedBlob {
  std::uint64_t size = 0;
  // The first manifest and file that name it, for the report.
  std::string named_by;
};

// What is wrong with a damaged blob: its kind, its size or only its contents.
std::string damage_text(const std::filesystem::path& blob, std::uint64_t size) {
  const auto status = link_metadata(blob);
  if (!status || status->type != FileType::regular) {
    return "is not a regular file";
  }
  if (status->size != size) {
    return "holds " + std::to_string(status->size) + " bytes, not the " + std::to_string(size) +
           " its name promises";
  }
  return "holds " + std::to_string(size) +
         " bytes, as it should, but not the contents its SHA-256 name promises";
}

// Only served manifests add their channel's signing key to the report; history manifests are
// checked but not listed.
enum class ManifestRole { served, history };

// A missing blobs directory holds no blob.
Result<InspectedBlob> inspect(const Result<DirectoryHandle>& held,
                              const std::filesystem::path& blobs, const std::string& sha256,
                              std::uint64_t size, const StatCache& checked) {
  if (!held) {
    if (held.error().os_error_number() == ENOENT) {
      return InspectedBlob{.state = BlobState::absent, .stamp = std::nullopt};
    }
    return fail(Error(held.error()).context("open " + display_path(blobs)));
  }
  return inspect_blob_stamped(*held, blobs, sha256, size, checked);
}

// Best effort: the cache only saves later releases a hash, so a verify of an
// OUT it may not write, or one another command is changing, records nothing.
void refresh_blob_cache(const VerifyRequest& request, const VerifyReport& report) {
  if (!link_metadata(bookkeeping_dir(request.out))) {
    return;
  }
  const auto out = DirectoryHandle::open(request.out);
  if (!out) {
    return;
  }
  const auto lock = out->try_lock_exclusive();
  if (!lock || *lock == DirectoryHandle::Lock::held_elsewhere) {
    return;
  }
  std::optional<std::string> ignored;
  StatCache cache =
      StatCache::load(blob_cache_path(request.out), std::string(k_blob_cache_scope), ignored);
  // carry_over has to come before forget, or the settled loaded entries of unsound blobs would be
  // carried back in.
  cache.carry_over();
  for (const auto& [sha256, size] : report.unsound_blobs) {
    cache.forget(sha256);
  }
  for (const auto& [sha256, stamp] : report.intact_stamps) {
    // A blob's name is its SHA-256, so the same string serves as both the key and the cached
    // digest.
    cache.record(sha256, stamp, sha256);
  }
  [[maybe_unused]] const Status saved = cache.save(blob_cache_path(request.out));
}

// Call check_manifest for every manifest first, so m_blobs is complete, then check_blobs, then
// take.
class Verifier {
public:
  explicit Verifier(const VerifyRequest& request) : m_request(request) {}

  void check_manifest(const std::filesystem::path& path, const std::string& channel,
                      ManifestRole role) {
    // Counted even when the manifest cannot be read, so the count is zero only when no manifest
    // path was found.
    ++m_report.manifests;
    auto published = read_published(path);
    if (!published) {
      problem(published.error().one_line());
      return;
    }
    const ManifestEnvelope& envelope = published->envelope;
    if (role == ManifestRole::served) {
      m_report.channel_keys.emplace_back(
          channel,
          envelope.signature ? std::optional(envelope.signature->public_key) : std::nullopt);
    }
    const std::string shown = display_path(path);
    if (envelope.manifest.channel != channel) {
      problem(shown + " is a manifest of channel '" + envelope.manifest.channel + "', not '" +
              channel + "'");
    }
    check_signature(shown, envelope);
    for (const auto& [key, file] : envelope.manifest.files) {
      // The first manifest to name a blob keeps the naming. A later one with the same size adds
      // nothing, and a differing size is reported against the first.
      const auto [named, inserted] = m_blobs.emplace(
          file.sha256, NamedBlob{.size = file.size, .named_by = shown + " (" + key + ")"});
      if (!inserted && named->second.size != file.size) {
        problem(shown + " gives " + key + " " + std::to_string(file.size) + " bytes, but " +
                named->second.named_by + " gives the same blob " +
                std::to_string(named->second.size));
      }
    }
  }

  void check_blobs(const ProgressObserver& observe) {
    const std::filesystem::path blobs = blobs_dir(m_request.out);
    // Trusts no record: verify hashes every blob. Indexes are read through
    // the directory held open; without one there are neither blobs nor
    // indexes to read, and the blobs say so.
    const StatCache nothing_checked{std::string(k_blob_cache_scope)};
    auto held = DirectoryHandle::open(blobs);
    // Totals are summed before any work starts, so every progress report has the full item and
    // byte counts.
    WorkProgress progress{.work = Work::checking_blobs, .items_total = m_blobs.size()};
    for (const auto& [sha256, named] : m_blobs) {
      progress.bytes_total += named.size;
    }
    for (const auto& [sha256, named] : m_blobs) {
      ++m_report.blobs;
      m_report.blob_bytes += named.size;
      const auto state = inspect(held, blobs, sha256, named.size, nothing_checked);
      const std::string shown = display_path(blobs / sha256);
      // Any stamp that inspect returns is kept for the cache refresh.
      if (state && state->stamp) {
        m_report.intact_stamps.emplace(sha256, *state->stamp);
      }
      // Absent and damaged blobs both go on the unsound list, which refresh_blob_cache uses to
      // drop their cache entries.
      if (state && state->state != BlobState::intact) {
        m_report.unsound_blobs.emplace_back(sha256, named.size);
      }
      if (!state) {
        problem(state.error().one_line());
      } else if (state->state == BlobState::absent) {
        problem(shown + " is missing (named by " + named.named_by + ")");
      } else if (state->state == BlobState::damaged) {
        problem(shown + " " + damage_text(blobs / sha256, named.size) + " (named by " +
                named.named_by + ")");
      }
      // A blob whose inspect failed, or a blobs directory that did not open, gets no index check.
      if (state && held) {
        // Chunks are compared only with a blob known to be the right one.
        check_index(*held, blobs, sha256, named.size,
                    state->state == BlobState::intact ? Rechunk::yes : Rechunk::no);
      }
      ++progress.items_done;
      progress.bytes_done += named.size;
      tell(observe, progress);
    }
  }

  // Rvalue-qualified, so the report can only be taken from a Verifier that is given up.
  VerifyReport take() && { return std::move(m_report); }

private:
  void problem(std::string text) { m_report.problems.push_back(std::move(text)); }

  void check_index(const DirectoryHandle& held, const std::filesystem::path& blobs,
                   const std::string& sha256, std::uint64_t size, Rechunk rechunk) {
    const auto check = inspect_chunk_index(held, blobs, sha256, size, rechunk);
    if (!check) {
      problem(check.error().one_line());
    } else if (check->state == ChunkIndexState::unsound) {
      m_report.unsound_indexes.emplace_back(sha256, size);
      problem(display_path(blobs / (sha256 + std::string(server_layout::k_chunk_index_suffix))) +
              " is not a sound chunk index of its blob: " + check->problem);
    }
  }

  // An unsigned manifest is a problem only when the request names a public key.
  void check_signature(const std::string& shown, const ManifestEnvelope& envelope) {
    if (!envelope.signature) {
      if (m_request.public_key) {
        problem(shown + " is not signed");
      }
      return;
    }
    // With no requested key, the signature is checked against the key it carries, which shows only
    // that the two agree.
    const std::string& key = m_request.public_key.value_or(envelope.signature->public_key);
    if (const Status verified =
            verify_manifest_signature(envelope.manifest, *envelope.signature, key);
        !verified) {
      problem(shown + ": " + verified.error().one_line());
    }
  }

  const VerifyRequest& m_request;
  VerifyReport m_report;
  // Ordered by SHA-256, so blobs are checked and reported in the same order on each run.
  std::map<std::string, NamedBlob> m_blobs;
};

} // namespace

// The channel and history lists are still read when one channel is requested, and a failure there
// aborts before any check. The requested channel then replaces both lists.
Result<VerifyReport> verify_out(const VerifyRequest& request, const ProgressObserver& observe) {
  Verifier verifier(request);
  std::vector<std::string> channels = OMBREL_TRY(channel_names(request.out));
  if (request.channel) {
    channels = {*request.channel};
  }
  for (const std::string& channel : channels) {
    verifier.check_manifest(channel_manifest_path(request.out, channel), channel,
                            ManifestRole::served);
  }
  std::vector<std::string> histories = OMBREL_TRY(history_channels(request.out));
  if (request.channel) {
    histories = {*request.channel};
  }
  for (const std::string& channel : histories) {
    for (const std::filesystem::path& path : OMBREL_TRY(history_paths(request.out, channel))) {
      verifier.check_manifest(path, channel, ManifestRole::history);
    }
  }
  verifier.check_blobs(observe);
  VerifyReport report = std::move(verifier).take();
  // The refresh runs before the no-manifest problem is added, so that problem has no effect on the
  // cache.
  refresh_blob_cache(request, report);
  if (report.manifests == 0) {
    report.problems.push_back("no manifest found under " + display_path(request.out));
  }
  return report;
}

// For example, 1 gives "1 problem" and 3 gives "3 problems".
std::string problem_count(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " problem" : " problems");
}

// Writes one line per served channel, then one per problem, then a summary that ends in "all
// sound" or the problem count.
std::string verify_text(const VerifyReport& report) {
  std::string text;
  for (const auto& [channel, key] : report.channel_keys) {
    text += "channel '" + channel +
            "': " + (key ? "signed by public key " + *key : std::string("unsigned")) + "\n";
  }
  for (const std::string& problem : report.problems) {
    text += "problem: " + problem + "\n";
  }
  text += "checked " + std::to_string(report.manifests) + " manifests and " +
          std::to_string(report.blobs) + " blobs (" + std::to_string(report.blob_bytes) +
          " bytes): ";
  text += report.problems.empty() ? std::string("all sound\n")
                                  : problem_count(report.problems.size()) + "\n";
  return text;
}

// Each repaired blob is listed as "blobs/" plus its name. "sound" is true only when the report has
// no problems.
std::string verify_json(const VerifyReport& report, const std::vector<std::string>& repaired) {
  std::string document;
  json::Writer writer(document, json::Style::pretty);
  writer.begin_object();
  writer.key("channels");
  writer.begin_array();
  for (const auto& [channel, key] : report.channel_keys) {
    writer.begin_object();
    writer.member("channel", channel);
    writer.key("public_key");
    if (key) {
      writer.string(*key);
    } else {
      writer.null();
    }
    writer.end_object();
  }
  writer.end_array();
  writer.key("repaired");
  writer.begin_array();
  for (const std::string& blob : repaired) {
    writer.string("blobs/" + blob);
  }
  writer.end_array();
  writer.key("problems");
  writer.begin_array();
  for (const std::string& problem : report.problems) {
    writer.string(problem);
  }
  writer.end_array();
  writer.member("manifests", std::uint64_t{report.manifests});
  writer.member("blobs", std::uint64_t{report.blobs});
  writer.member("blob_bytes", report.blob_bytes);
  writer.member("sound", report.problems.empty());
  writer.end_object();
  return document + "\n";
}

} // namespace ombrel::publish
