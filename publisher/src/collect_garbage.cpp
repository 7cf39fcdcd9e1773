#include <ombrel/publisher/collect_garbage.hpp>

#include <ombrel/core/posix_path.hpp>
#include <ombrel/core/server_layout.hpp>
#include <ombrel/core/utf8.hpp>
#include <ombrel/publisher/release_store.hpp>
#include <ombrel/publisher/version_order.hpp>

#include <algorithm>
#include <map>
#include <set>

namespace ombrel::publish {
namespace {

constexpr std::size_t k_digest_length = 64;

bool is_digest(std::string_view name) {
  return name.size() == k_digest_length && std::ranges::all_of(name, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// write_atomic's and the blob store's temporary names.
bool is_leftover(std::string_view name) { return name.ends_with(".tmp"); }

void add_references(const Manifest& manifest, std::set<std::string>& referenced) {
  for (const auto& [key, file] : manifest.files) {
    referenced.insert(file.sha256);
  }
}

class Collector {
public:
  explicit Collector(const GcRequest& request) : m_request(request) {
    m_summary.dry_run = request.dry_run;
  }

  Status plan() {
    std::map<std::string, std::string> serving;
    const std::vector<std::string> channels = OMBREL_TRY(channel_names(m_request.out));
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
    for (const std::string& channel : OMBREL_TRY(history_channels(m_request.out))) {
      std::vector<PublishedManifest> history;
      for (const std::filesystem::path& path : OMBREL_TRY(history_paths(m_request.out, channel))) {
        history.push_back(OMBREL_TRY(read_published(path)));
      }
      std::ranges::sort(history, [](const PublishedManifest& a, const PublishedManifest& b) {
        return compare_versions(a.envelope.manifest.version, b.envelope.manifest.version) > 0;
      });
      for (std::size_t i = 0; i < history.size(); ++i) {
        const Manifest& manifest = history[i].envelope.manifest;
        const auto served = serving.find(channel);
        const bool kept = !m_request.keep || i < *m_request.keep ||
                          (served != serving.end() && served->second == manifest.version);
        if (kept) {
          add_references(manifest, m_referenced);
        } else {
          m_remove.push_back(history[i].path);
          m_summary.history.push_back(server_layout::history_dir_path(channel) + "/" +
                                      history[i].path.filename().string());
        }
      }
      for (const std::string& name :
           OMBREL_TRY(directory_names(history_dir(m_request.out, channel)))) {
        if (is_leftover(name)) {
          leftover(history_dir(m_request.out, channel) / name,
                   server_layout::history_dir_path(channel) + "/" + name);
        }
      }
    }
    OMBREL_TRY(plan_retired());
    const std::filesystem::path channels_dir = m_request.out / server_layout::k_channels_dir;
    for (const std::string& name : OMBREL_TRY(directory_names(channels_dir))) {
      if (is_leftover(name)) {
        leftover(channels_dir / name, std::string(server_layout::k_channels_dir) + "/" + name);
      }
    }
    const std::filesystem::path blobs = blobs_dir(m_request.out);
    for (const std::string& name : OMBREL_TRY(directory_names(blobs))) {
      if (is_leftover(name)) {
        leftover(blobs / name, server_layout::blob_path(name));
      } else if (is_digest(name) && !m_referenced.contains(name)) {
        m_remove.push_back(blobs / name);
        m_summary.blobs.push_back(server_layout::blob_path(name));
      }
    }
    return {};
  }

  // History first: a crash midway leaves no manifest that names a removed blob.
  Status remove(const ProgressObserver& observe) {
    WorkProgress progress{.work = Work::removing_files,
                          .items_total = m_remove.size() + m_leftovers.size()};
    const auto removed = [&] {
      ++progress.items_done;
      if (!m_request.dry_run) {
        tell(observe, progress);
      }
    };
    for (const std::filesystem::path& path : m_remove) {
      if (const auto status = link_metadata(path);
          status && path.parent_path() == blobs_dir(m_request.out)) {
        m_summary.bytes += status->size;
      }
      if (!m_request.dry_run) {
        OMBREL_TRY_CONTEXT(remove_file(path), "remove " + display_path(path));
      }
      removed();
    }
    for (const std::filesystem::path& path : m_leftovers) {
      if (!m_request.dry_run) {
        OMBREL_TRY_CONTEXT(remove_file(path), "remove " + display_path(path));
      }
      removed();
    }
    return {};
  }

  GcSummary take() && { return std::move(m_summary); }

private:
  // A replaced manifest keeps its blobs until the grace period after its
  // replacement is over; then the record goes too.
  Status plan_retired() {
    for (const std::string& channel : OMBREL_TRY(directory_names(m_request.out / "retired"))) {
      const std::filesystem::path dir = retired_dir(m_request.out, channel);
      for (const std::string& name : OMBREL_TRY(directory_names(dir))) {
        const std::string shown = "retired/" + channel + "/" + name;
        if (is_leftover(name)) {
          leftover(dir / name, shown);
          continue;
        }
        const std::optional<std::uint64_t> replaced = retired_time(name);
        if (!replaced) {
          continue;
        }
        const PublishedManifest record = OMBREL_TRY(read_published(dir / name));
        if (m_request.now_unix < *replaced ||
            m_request.now_unix - *replaced < m_request.grace_seconds) {
          add_references(record.envelope.manifest, m_referenced);
        } else {
          m_remove.push_back(dir / name);
          m_summary.retired.push_back(shown);
        }
      }
    }
    return {};
  }

  void leftover(const std::filesystem::path& path, std::string shown) {
    m_leftovers.push_back(path);
    m_summary.leftovers.push_back(std::move(shown));
  }

  const GcRequest& m_request;
  GcSummary m_summary;
  std::set<std::string> m_referenced;
  std::vector<std::filesystem::path> m_remove;
  std::vector<std::filesystem::path> m_leftovers;
};

} // namespace

Result<GcSummary> collect_garbage(const GcRequest& request, const ProgressObserver& observe) {
  const OutLock lock = OMBREL_TRY(OutLock::take(request.out));
  Collector collector(request);
  OMBREL_TRY(collector.plan());
  OMBREL_TRY(collector.remove(observe));
  return std::move(collector).take();
}

std::string gc_text(const GcSummary& summary) {
  const std::string verb = summary.dry_run ? "would remove " : "remove   ";
  std::string text;
  for (const auto* group :
       {&summary.history, &summary.retired, &summary.blobs, &summary.leftovers}) {
    for (const std::string& path : *group) {
      text += verb + path + "\n";
    }
  }
  text += std::string(summary.dry_run ? "dry run, nothing removed: would remove " : "removed ") +
          std::to_string(summary.history.size()) + " history manifests, " +
          std::to_string(summary.retired.size()) + " replaced channel manifests, " +
          std::to_string(summary.blobs.size()) + " blobs (" + std::to_string(summary.bytes) +
          " bytes) and " + std::to_string(summary.leftovers.size()) + " temporary files\n";
  return text;
}

} // namespace ombrel::publish
