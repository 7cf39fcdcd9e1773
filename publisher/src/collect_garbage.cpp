/*
 * Removes what no channel of OUT still needs: history manifests past the keep count, replaced
 * channel manifests past their grace period, blobs and chunk indexes that no kept manifest names,
 * and temporary files. collect_garbage takes the OUT lock and hands an OutDirectories over OUT to
 * a Collector. Collector::plan reads every manifest and builds the referenced set and both removal
 * lists before anything is touched, and a refusal there removes nothing. remove then works through
 * those lists with the directory handles that plan opened and cached. gc_text renders the
 * GcSummary that both steps filled.
 */
#include <ombrel/publisher/collect_garbage.hpp>

#include <ombrel/core/dir_stream.hpp>
#include <ombrel/core/directory_handle.hpp>
#include <ombrel/core/posix_path.hpp>
#include <ombrel/core/server_layout.hpp>
#include <ombrel/core/utf8.hpp>
#include <ombrel/publisher/release_store.hpp>
#include <ombrel/publisher/version_order.hpp>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <set>

namespace ombrel::publish {
namespace {

// A SHA-256 digest written in hex: 64 characters.
constexpr std::size_t k_digest_length = 64;

bool is_digest(std::string_view name) {
  // Only lowercase hex counts, so a blob name with an uppercase letter is neither a blob nor
  // removed.
  return name.size() == k_digest_length && std::ranges::all_of(name, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The blob a chunk index "{sha256}.chunks" belongs to; nothing for other names.
std::optional<std::string_view> indexed_blob(std::string_view name) {
  // The returned view points into `name`'s characters, so the caller's string must outlive it;
  // plan passes names from a vector it keeps for the whole loop.
  if (!name.ends_with(server_layout::k_chunk_index_suffix)) {
    return std::nullopt;
  }
  name.remove_suffix(server_layout::k_chunk_index_suffix.size());
  // The part before the suffix must itself be a digest: "x.chunks" gives nothing and stays in
  // place.
  return is_digest(name) ? std::optional(name) : std::nullopt;
}

// write_atomic's and the blob store's temporary names.
bool is_leftover(std::string_view name) { return name.ends_with(".tmp"); }

// Duplicates collapse in the set, so a blob that many manifests share is recorded once.
void add_references(const Manifest& manifest, std::set<std::string>& referenced) {
  for (const auto& [key, file] : manifest.files) {
    referenced.insert(file.sha256);
  }
}

// OUT's directories as gc walks them, each opened from the one above it
// without following a link: a link planted where OUT keeps a directory would
// lead the removals anywhere, so it is refused while planning, before
// anything is removed.
class OutDirectories {
public:
  // OUT itself is held under the empty key, which is where find's recursion toward the root stops.
  explicit OutDirectories(DirectoryHandle out, std::filesystem::path path)
      : m_out_path(std::move(path)) {
    m_held.emplace("", std::move(out));
  }

  // `relative` below OUT ("retired/live"); nothing when it does not exist.
  Result<const DirectoryHandle*> find(const std::string& relative) {
    // Absence is cached too, as an empty optional, so a missing directory costs one metadata call
    // however often it is asked for.
    if (const auto held = m_held.find(relative); held != m_held.end()) {
      return held->second ? &*held->second : nullptr;
    }
    // Splits at the last slash: "retired/live" gives parent "retired" and leaf "live"; "blobs"
    // gives parent "" (OUT) and leaf "blobs".
    const std::size_t slash = relative.rfind('/');
    const std::string parent = slash == std::string::npos ? "" : relative.substr(0, slash);
    const std::string leaf = slash == std::string::npos ? relative : relative.substr(slash + 1);
    // Opening every ancestor first means each level is checked for a link before anything below it
    // is opened.
    const DirectoryHandle* above = OMBREL_TRY(find(parent));
    std::optional<DirectoryHandle> opened;
    // A missing parent makes the child missing too, with no system call.
    if (above != nullptr) {
      opened = OMBREL_TRY(open_below(*above, relative, leaf));
    }
    // std::map nodes stay put when others are inserted, so pointers returned earlier are still
    // valid when remove uses them.
    const auto [inserted, _] = m_held.emplace(relative, std::move(opened));
    return inserted->second ? &*inserted->second : nullptr;
  }

  // Sorted by bytes; nothing when the directory does not exist.
  Result<std::vector<std::string>> names(const std::string& relative) {
    // Entries come back in byte order, whatever order the directory returns them in.
    const DirectoryHandle* dir = OMBREL_TRY(find(relative));
    std::vector<std::string> names;
    if (dir == nullptr) {
      return names;
    }
    DirStream stream = OMBREL_TRY_CONTEXT(dir->list(), "open " + shown(relative));
    while (std::optional<DirEntry> entry =
               OMBREL_TRY_CONTEXT(stream.next(), "read " + shown(relative))) {
      names.push_back(std::move(entry->name));
    }
    std::ranges::sort(names);
    return names;
  }

  [[nodiscard]] std::string shown(const std::string& relative) const {
    return display_path(m_out_path / relative);
  }

private:
  Result<std::optional<DirectoryHandle>> open_below(const DirectoryHandle& above,
                                                    const std::string& relative,
                                                    const std::string& leaf) const {
    // ENOENT means the directory is absent and gets cached as such; any other error fails the
    // whole plan.
    auto status = above.entry_metadata(leaf);
    if (!status) {
      if (status.error().os_error_number() == ENOENT) {
        return std::nullopt;
      }
      return fail(std::move(status).error().context("stat " + shown(relative)));
    }
    // A regular file where a directory is expected counts as absent, so gc walks nothing under
    // that name.
    if (status->type != FileType::directory && status->type != FileType::symlink) {
      // Not a directory gc walks: nothing in it to remove.
      return std::nullopt;
    }
    auto opened = above.open_directory(leaf);
    // A link seen by the metadata call is refused, and an ELOOP from the open counts as one too,
    // which catches a link put in place after the metadata call.
    if (status->type == FileType::symlink ||
        (!opened && opened.error().os_error_number() == ELOOP)) {
      return fail(shown(relative) + " is a symbolic link where OUT keeps a directory; gc follows "
                                    "none, so nothing was removed");
    }
    if (!opened) {
      return fail(std::move(opened).error().context("open " + shown(relative)));
    }
    return std::optional(std::move(*opened));
  }

  std::filesystem::path m_out_path;
  // Path under OUT ("" for OUT) to its open handle, or an empty optional when that path is absent
  // or not a directory.
  std::map<std::string, std::optional<DirectoryHandle>> m_held;
};

// A file gc removes: its name in a directory of OUT.
struct OutEntry {
  // Path under OUT, the key find caches handles by.
  std::string dir;
  std::string name;
};

// Holds the plan between plan() and remove(): plan must run first and to completion, because
// remove only works through the lists plan filled.
class Collector {
public:
  // Both references are kept, so the request and the directories must outlive the collector.
  Collector(const GcRequest& request, OutDirectories& directories)
      : m_request(request), m_directories(directories) {
    m_summary.dry_run = request.dry_run;
  }

  Status plan() {
    // Channel name to the version its channel manifest serves now, so that this version's history
    // entry is never removed.
    std::map<std::string, std::string> serving;
    const std::vector<std::string> channels = OMBREL_TRY(channel_names(m_request.out));
    // With no channel manifest the referenced set would stay empty and every blob would be planned
    // for removal.
    if (channels.empty()) {
      // A half-copied mirror or a wrong --out: nothing would count as used.
      return fail("found no channel manifest in " +
                  display_path(m_request.out / server_layout::k_channels_dir) +
                  ": every blob would look unused, so none is removed");
    }
    for (const std::string& channel : channels) {
      const PublishedManifest current =
          OMBREL_TRY(read_published(channel_manifest_path(m_request.out, channel)));
      add_references(current.envelope.manifest, m_referenced);
      serving[channel] = current.envelope.manifest.version;
    }
    // A link among the history directories is refused too, though no
    // channel's history is read through it.
    const std::string releases(server_layout::k_releases_dir);
    // The listing results are not used; opening each directory under the releases directory only
    // makes find refuse a link there.
    for (const std::string& name : OMBREL_TRY(m_directories.names(releases))) {
      OMBREL_TRY(m_directories.find(releases + "/" + name));
    }
    for (const std::string& channel : OMBREL_TRY(history_channels(m_request.out))) {
      std::vector<PublishedManifest> history;
      for (const std::filesystem::path& path : OMBREL_TRY(history_paths(m_request.out, channel))) {
        history.push_back(OMBREL_TRY(read_published(path)));
      }
      // Sorted newest first by the version order, so index i counts releases down from the newest.
      std::ranges::sort(history, [](const PublishedManifest& a, const PublishedManifest& b) {
        return compare_versions(a.envelope.manifest.version, b.envelope.manifest.version) > 0;
      });
      for (std::size_t i = 0; i < history.size(); ++i) {
        const Manifest& manifest = history[i].envelope.manifest;
        const auto served = serving.find(channel);
        // With no keep count every entry is kept; with keep = 2 and versions 1.0, 1.1, 1.2, the
        // order is 1.2, 1.1, 1.0 and 1.0 goes, unless the channel serves 1.0.
        const bool kept = !m_request.keep || i < *m_request.keep ||
                          (served != serving.end() && served->second == manifest.version);
        if (kept) {
          add_references(manifest, m_referenced);
        } else {
          // A removed entry adds no references, so its blobs go too unless something that is kept
          // also names them.
          m_remove.push_back({.dir = server_layout::history_dir_path(channel),
                              .name = history[i].path.filename().string()});
          m_summary.history.push_back(server_layout::history_dir_path(channel) + "/" +
                                      history[i].path.filename().string());
        }
      }
      const std::string dir = server_layout::history_dir_path(channel);
      for (const std::string& name : OMBREL_TRY(m_directories.names(dir))) {
        if (is_leftover(name)) {
          leftover({.dir = dir, .name = name}, dir + "/" + name);
        }
      }
    }
    // Retired records still in their grace period add references, so this must run before the
    // blobs are scanned.
    OMBREL_TRY(plan_retired());
    const std::string channels_dir(server_layout::k_channels_dir);
    for (const std::string& name : OMBREL_TRY(m_directories.names(channels_dir))) {
      if (is_leftover(name)) {
        leftover({.dir = channels_dir, .name = name}, channels_dir + "/" + name);
      }
    }
    const std::string blobs(server_layout::k_blobs_dir);
    // By now m_referenced holds every blob that a channel, a kept history entry or a retired
    // record in grace names.
    for (const std::string& name : OMBREL_TRY(m_directories.names(blobs))) {
      // Checked first: a name ending in ".tmp" is a leftover even if the rest looks like a digest.
      if (is_leftover(name)) {
        leftover({.dir = blobs, .name = name}, server_layout::blob_path(name));
      } else if (is_digest(name) && !m_referenced.contains(name)) {
        m_remove.push_back({.dir = blobs, .name = name});
        m_summary.blobs.push_back(server_layout::blob_path(name));
      } else if (const auto blob = indexed_blob(name);
                 blob && !m_referenced.contains(std::string(*blob))) {
        m_remove.push_back({.dir = blobs, .name = name});
        m_summary.chunk_indexes.push_back(server_layout::chunk_index_path(*blob));
      }
    }
    return {};
  }

  // History first: a crash midway leaves no manifest that names a removed blob.
  Status remove(const ProgressObserver& observe) {
    WorkProgress progress{.work = Work::removing_files,
                          .items_total = m_remove.size() + m_leftovers.size()};
    // items_done grows in a dry run too, but the observer is only told about real removals.
    const auto removed = [&] {
      ++progress.items_done;
      if (!m_request.dry_run) {
        tell(observe, progress);
      }
    };
    for (const OutEntry& entry : m_remove) {
      // plan listed this directory through find, so the cached handle comes back without opening
      // anything again.
      const DirectoryHandle& dir = *OMBREL_TRY(m_directories.find(entry.dir));
      // Sizes are added for every file removed from the blobs directory, chunk indexes included,
      // and in a dry run too, so the summary shows what would be freed; a failed metadata call
      // adds nothing.
      if (const auto status = dir.entry_metadata(entry.name);
          status && entry.dir == server_layout::k_blobs_dir) {
        m_summary.bytes += status->size;
      }
      OMBREL_TRY(remove_entry(dir, entry));
      removed();
    }
    for (const OutEntry& entry : m_leftovers) {
      const DirectoryHandle& dir = *OMBREL_TRY(m_directories.find(entry.dir));
      OMBREL_TRY(remove_entry(dir, entry));
      removed();
    }
    return {};
  }

  // Moves the summary out: call it once, after remove.
  GcSummary take() && { return std::move(m_summary); }

private:
  Status remove_entry(const DirectoryHandle& dir, const OutEntry& entry) const {
    // A dry run reports success without touching the file, which is how every planned entry still
    // lands in the summary.
    if (m_request.dry_run) {
      return {};
    }
    OMBREL_TRY_CONTEXT(dir.remove_file(entry.name),
                       "remove " + m_directories.shown(entry.dir + "/" + entry.name));
    return {};
  }

  // A replaced manifest keeps its blobs until the grace period after its
  // replacement is over; then the record goes too.
  Status plan_retired() {
    // The channels under the retired directory are its subdirectory names, whether or not they
    // still have a channel manifest.
    for (const std::string& channel : OMBREL_TRY(m_directories.names("retired"))) {
      const std::filesystem::path dir = retired_dir(m_request.out, channel);
      const std::string relative = "retired/" + channel;
      for (const std::string& name : OMBREL_TRY(m_directories.names(relative))) {
        const std::string shown = relative + "/" + name;
        if (is_leftover(name)) {
          leftover({.dir = relative, .name = name}, shown);
          continue;
        }
        // Names that give no replacement time are neither read nor removed.
        const std::optional<std::uint64_t> replaced = retired_time(name);
        if (!replaced) {
          continue;
        }
        const PublishedManifest record = OMBREL_TRY(read_published(dir / name));
        // The first test keeps a record whose time lies ahead of the clock and keeps the unsigned
        // subtraction from wrapping. With replaced = 1000 and grace = 600, now = 1500 keeps it
        // (500 < 600) and now = 1600 removes it.
        if (m_request.now_unix < *replaced ||
            m_request.now_unix - *replaced < m_request.grace_seconds) {
          add_references(record.envelope.manifest, m_referenced);
        } else {
          m_remove.push_back({.dir = relative, .name = name});
          m_summary.retired.push_back(shown);
        }
      }
    }
    return {};
  }

  // The entry goes to the removal list and its shown path to the summary, so the two never
  // disagree.
  void leftover(OutEntry entry, std::string shown) {
    m_leftovers.push_back(std::move(entry));
    m_summary.leftovers.push_back(std::move(shown));
  }

  const GcRequest& m_request;
  OutDirectories& m_directories;
  GcSummary m_summary;
  // The digests that some kept manifest names; blob names not in it are removed.
  std::set<std::string> m_referenced;
  std::vector<OutEntry> m_remove;
  std::vector<OutEntry> m_leftovers;
};

} // namespace

// Takes the OUT lock first and keeps it in `lock` until return, so nothing else changes OUT
// between planning and removing.
Result<GcSummary> collect_garbage(const GcRequest& request, const ProgressObserver& observe) {
  const OutLock lock = OMBREL_TRY(OutLock::take(request.out));
  OutDirectories directories(
      OMBREL_TRY_CONTEXT(DirectoryHandle::open(request.out), "open " + display_path(request.out)),
      request.out);
  Collector collector(request, directories);
  // Any failure in plan returns here, before a single file is removed.
  OMBREL_TRY(collector.plan());
  OMBREL_TRY(collector.remove(observe));
  return std::move(collector).take();
}

std::string gc_text(const GcSummary& summary) {
  // In a dry run every line says "would remove".
  const std::string verb = summary.dry_run ? "would remove " : "remove   ";
  std::string text;
  // Lists groups in the order history, retired, blobs, chunk indexes, leftovers, then one count
  // line.
  for (const auto* group : {&summary.history, &summary.retired, &summary.blobs,
                            &summary.chunk_indexes, &summary.leftovers}) {
    for (const std::string& path : *group) {
      text += verb + path + "\n";
    }
  }
  text += std::string(summary.dry_run ? "dry run, nothing removed: would remove " : "removed ") +
          std::to_string(summary.history.size()) + " history manifests, " +
          std::to_string(summary.retired.size()) + " replaced channel manifests, " +
          std::to_string(summary.blobs.size()) + " blobs (" + std::to_string(summary.bytes) +
          " bytes)" +
          // Named only when there are any, so OUTs without indexes read as they always did.
          (summary.chunk_indexes.empty()
               ? std::string()
               : ", " + std::to_string(summary.chunk_indexes.size()) + " chunk indexes") +
          " and " + std::to_string(summary.leftovers.size()) + " temporary files\n";
  return text;
}

} // namespace ombrel::publish
