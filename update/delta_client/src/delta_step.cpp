#include <ombrel/delta_client/delta_step.hpp>

#include <ombrel/core/address.hpp>
#include <ombrel/core/fsutil.hpp>
#include <ombrel/core/manifest.hpp>
#include <ombrel/core/posix_file.hpp>
#include <ombrel/core/server_layout.hpp>
#include <ombrel/core/signing.hpp>
#include <ombrel/core/utf8.hpp>
#include <ombrel/delta/chunk_index.hpp>
#include <ombrel/delta/chunker.hpp>
#include <ombrel/delta/planner.hpp>
#include <ombrel/delta_client/assemble.hpp>
#include <ombrel/delta_client/range_fetcher.hpp>
#include <ombrel/http/client.hpp>
#include <ombrel/patcher/install_lock.hpp>
#include <ombrel/patcher/install_tree.hpp>
#include <ombrel/patcher/part_name.hpp>
#include <ombrel/patcher_cli/parse_args.hpp>

#include "leftover_temporaries.hpp"
#include "local_chunks.hpp"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <variant>
#include <vector>

namespace ombrel::delta_client {
namespace {

// Below this a file is downloaded whole: an index and a range request would
// save next to nothing.
constexpr std::uint64_t k_smallest_file = 64 * 1024;
// As the patcher bounds the manifest it reads.
constexpr std::size_t k_largest_manifest = std::size_t{256} * 1024 * 1024;
constexpr std::size_t k_read_step = 64 * 1024;
// The step only saves work: a server slower than this over the whole stall
// timeout is better left to the patcher, which has its own patience.
constexpr std::uint32_t k_low_speed_bytes = 1024;

Status seek_to_start(const UniqueFd& fd) {
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) {
    return fail(last_os_error());
  }
  return {};
}

// The whole body of a 200 answer, at most `limit` bytes.
Result<std::vector<std::byte>> read_body(http::Response& response, std::size_t limit) {
  if (response.status() != 200) {
    return fail(response.address() + " returned HTTP " + std::to_string(response.status()));
  }
  std::vector<std::byte> bytes;
  for (;;) {
    const std::size_t old_size = bytes.size();
    bytes.resize(old_size + k_read_step);
    const std::size_t count = OMBREL_TRY(response.read(std::span(bytes).subspan(old_size)));
    bytes.resize(old_size + count);
    if (count == 0) {
      return bytes;
    }
    if (bytes.size() > limit) {
      return fail(response.address() + ": the answer is longer than " + std::to_string(limit) +
                  " bytes");
    }
  }
}

// The channel's manifest, trusted as the patcher trusts it: with a key, only
// when its signature checks out for the channel asked for.
Result<Manifest> trusted_manifest(http::Client& client, const Args& args,
                                  const http::GetOptions& patience) {
  const std::string address =
      args.server + "/" + server_layout::channel_manifest_path(args.channel);
  http::Response response = OMBREL_TRY(client.get(address, patience));
  std::vector<std::byte> document = OMBREL_TRY(read_body(response, k_largest_manifest));
  ManifestEnvelope envelope = OMBREL_TRY(manifest_envelope_from_document(std::move(document)));
  if (args.trusted_public_key) {
    if (!envelope.signature) {
      return fail("the manifest is unsigned");
    }
    OMBREL_TRY(verify_manifest_signature(envelope.manifest, *envelope.signature,
                                         *args.trusted_public_key));
    if (envelope.manifest.channel != args.channel) {
      return fail("the manifest is signed for another channel");
    }
  }
  return std::move(envelope.manifest);
}

// The directories a manifest path goes through, from the install down.
std::vector<std::string> directories_of(std::string_view path) {
  std::vector<std::string> pieces;
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    const std::string_view piece = path.substr(start, slash - start);
    if (!piece.empty() && piece != ".") {
      pieces.emplace_back(piece);
    }
    start = slash + 1;
  }
  if (!pieces.empty()) {
    pieces.pop_back();
  }
  return pieces;
}

bool room_for(const UniqueFd& file, std::uint64_t size) {
  struct statvfs space {};
  if (::fstatvfs(file.get(), &space) != 0) {
    return false;
  }
  return std::uint64_t{space.f_bavail} * space.f_frsize > size;
}

// What an installed file is to the entry that replaces it.
enum class Installed { absent, same, other_size, same_size };

// The installed regular file at `path`, open, and what it is to `entry`,
// judged by its size alone.
struct InstalledFile {
  Installed state = Installed::absent;
  UniqueFd fd;
  std::filesystem::path shown;
};

class Step {
public:
  Step(const Args& args, std::chrono::seconds stall_timeout, const DeltaObserver& observer)
      : m_args(args), m_observer(observer), m_client(http::Profile::tools) {
    m_patience.stall_timeout = stall_timeout;
    m_patience.low_speed_bytes = k_low_speed_bytes;
    m_patience.keep_going = [this] { return keep_going(); };
  }

  void run();
  [[nodiscard]] const DeltaSummary& summary() const noexcept { return m_summary; }

private:
  // A failure here costs the file its delta, and ends the step when
  // m_server_failed says the blobs' server cannot be asked for ranges; a
  // file that is not worth a delta, or whose index is unusable, returns
  // normally.
  [[nodiscard]] Status take_file(InstallTree& tree, const std::string& path,
                                 const ManifestFile& entry);
  [[nodiscard]] Result<InstalledFile> open_installed(InstallTree& tree, const std::string& path,
                                                     const ManifestFile& entry);
  // Whether building `entry` leaves the patcher the room it needs for every
  // file the step has not built or found installed already. When it does
  // not, the installed files of the right size are checked once, as the
  // patcher would, and the answer given again.
  [[nodiscard]] bool room_to_build(InstallTree& tree, const UniqueFd& local);
  [[nodiscard]] std::uint64_t patcher_bytes() const;
  [[nodiscard]] Result<std::optional<delta::ChunkIndex>> index_of(const std::string& path,
                                                                  const ManifestFile& entry);
  // Asks the observer once more unless it said no already.
  bool keep_going() {
    if (!m_summary.stopped && m_observer.keep_going && !m_observer.keep_going()) {
      m_summary.stopped = true;
    }
    return !m_summary.stopped;
  }
  void warn(const std::string& text) const {
    if (m_observer.warning) {
      m_observer.warning(text);
    }
  }

  const Args& m_args;
  const DeltaObserver& m_observer;
  http::GetOptions m_patience;
  http::Client m_client;
  MultiRange m_multi_range = MultiRange::untried;
  DeltaSummary m_summary;
  bool m_server_failed = false;
  // The files the patcher may still download, as it would: every file of
  // the manifest until it is found installed or built here.
  std::map<std::string, const ManifestFile*> m_left_to_patcher;
  bool m_installed_checked = false;
};

void Step::run() {
  // The patcher reports a locked, missing or unreadable install itself, and
  // a manifest that cannot be had or trusted: it asks for the same one by
  // the same rules right after.
  const Result<DirectoryHandle> install = lock_install_dir(m_args.install_dir);
  if (!install) {
    return;
  }
  const Result<Manifest> manifest = trusted_manifest(m_client, m_args, m_patience);
  if (!manifest) {
    return;
  }
  InstallTree tree(*install, m_args.install_dir);
  if (Status removed = remove_leftover_temporaries(tree, *manifest); !removed) {
    warn(removed.error().one_line());
  }
  for (const auto& [path, entry] : manifest->files) {
    m_left_to_patcher.emplace(path, &entry);
  }
  for (const auto& [path, entry] : manifest->files) {
    if (!keep_going()) {
      return;
    }
    if (!m_left_to_patcher.contains(path) || entry.size < k_smallest_file) {
      continue;
    }
    if (Status taken = take_file(tree, path, entry); !taken) {
      if (m_summary.stopped) {
        return;
      }
      warn(std::move(taken).error().context("delta for " + path).one_line());
      if (m_server_failed) {
        return;
      }
    }
  }
}

Result<InstalledFile> Step::open_installed(InstallTree& tree, const std::string& path,
                                           const ManifestFile& entry) {
  const Result<std::optional<InstallTree::Place>> place =
      tree.place_of(path, InstallTree::Missing::absent);
  if (!place || !*place) {
    return InstalledFile{};
  }
  const DirectoryHandle& dir = *(*place)->dir;
  const std::string& name = (*place)->name;
  const Result<FileMetadata> installed = dir.entry_metadata(name);
  if (!installed || installed->type != FileType::regular) {
    return InstalledFile{};
  }
  const std::filesystem::path shown = m_args.install_dir / path;
  InstalledFile file{.state = Installed::other_size,
                     .fd =
                         OMBREL_TRY_CONTEXT(dir.open_file(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK),
                                            "open " + display_path(shown)),
                     .shown = shown};
  if (installed->size == entry.size) {
    file.state = OMBREL_TRY(sha256_file(file.fd, file.shown)) == entry.sha256
                     ? Installed::same
                     : Installed::same_size;
  }
  return file;
}

std::uint64_t Step::patcher_bytes() const {
  std::uint64_t bytes = 0;
  for (const auto& [path, entry] : m_left_to_patcher) {
    bytes += entry->size;
  }
  return bytes;
}

bool Step::room_to_build(InstallTree& tree, const UniqueFd& local) {
  // The file to build is among the patcher's: its part takes the room the
  // patcher's download of it would.
  if (room_for(local, patcher_bytes())) {
    return true;
  }
  if (m_installed_checked) {
    return false;
  }
  m_installed_checked = true;
  for (auto left = m_left_to_patcher.begin(); left != m_left_to_patcher.end();) {
    const Result<InstalledFile> installed = open_installed(tree, left->first, *left->second);
    left = installed && installed->state == Installed::same ? m_left_to_patcher.erase(left)
                                                            : std::next(left);
  }
  return room_for(local, patcher_bytes());
}

Status Step::take_file(InstallTree& tree, const std::string& path, const ManifestFile& entry) {
  const Result<std::optional<InstallTree::Place>> place =
      tree.place_of(path, InstallTree::Missing::absent);
  if (!place || !*place) {
    return {};
  }
  const DirectoryHandle& dir = *(*place)->dir;
  InstalledFile installed = OMBREL_TRY(open_installed(tree, path, entry));
  if (installed.state == Installed::same) {
    m_left_to_patcher.erase(path);
  }
  if (installed.state == Installed::absent || installed.state == Installed::same) {
    return {};
  }
  const std::filesystem::path& shown = installed.shown;
  const UniqueFd& local = installed.fd;
  const std::string part_name = OMBREL_TRY(part_file_name(path, entry.sha256));
  AssemblySlot slot{.dir = &dir,
                    .temporary_name = delta_temporary_name(part_name),
                    .part_name = part_name,
                    .shown = parent_directory(shown) / delta_temporary_name(part_name)};
  // A temporary an interrupted attempt left goes now, whatever comes next.
  OMBREL_TRY_CONTEXT(dir.remove_file_if_present(slot.temporary_name),
                     "remove " + display_path(slot.shown));
  if (dir.entry_metadata(part_name)) {
    return {};
  }
  if (!room_to_build(tree, local)) {
    return {};
  }
  const std::uint64_t fetched_before = m_summary.fetched;
  std::optional<delta::ChunkIndex> index = OMBREL_TRY(index_of(path, entry));
  if (!index) {
    return {};
  }
  OMBREL_TRY_CONTEXT(seek_to_start(local), "read " + display_path(shown));
  const std::vector<delta::Chunk> local_chunks =
      OMBREL_TRY(local_chunks_in_index(local, *index, shown));
  const delta::DeltaPlan plan = delta::plan_delta(index->chunks, local_chunks);
  if (plan.remote_bytes >= entry.size) {
    return {};
  }
  if (m_observer.file_started) {
    m_observer.file_started(path);
  }
  RangeFetcher fetcher(m_client, m_args.server + "/" + server_layout::blob_path(entry.sha256),
                       entry.size, m_multi_range, m_patience);
  const Result<Assembled> assembled = assemble(slot, local, entry, *index, plan, fetcher);
  m_summary.fetched += fetcher.received();
  m_server_failed = fetcher.server_failed();
  if (!assembled) {
    return fail(assembled.error());
  }
  if (const Result<FileMetadata> built = dir.entry_metadata(part_name)) {
    m_summary.parts.push_back(BuiltPart{.directories = directories_of(path),
                                        .name = part_name,
                                        .device = built->device,
                                        .inode = built->inode});
  }
  m_left_to_patcher.erase(path);
  ++m_summary.files;
  m_summary.reused += assembled->reused;
  if (m_observer.file_done) {
    m_observer.file_done(path, assembled->reused, m_summary.fetched - fetched_before);
  }
  return {};
}

// The blob's index when the server has one that describes it; an index that
// does not is warned of and not used.
Result<std::optional<delta::ChunkIndex>> Step::index_of(const std::string& path,
                                                        const ManifestFile& entry) {
  const std::string address = m_args.server + "/" + server_layout::chunk_index_path(entry.sha256);
  // The publisher's indexes stay well under this; a bigger one would cost
  // more than the bytes it could save.
  const std::uint64_t limit = std::min(delta::max_chunk_index_size(entry.size),
                                       delta::chunk_index_size(0) + entry.size / 100);
  http::GetOptions options = m_patience;
  options.not_found = http::GetOptions::NotFound::answer;
  http::Response response = OMBREL_TRY(m_client.get(address, options));
  if (response.status() == 404) {
    return std::nullopt;
  }
  const std::optional<std::string> length = response.header("content-length");
  if (response.status() == 200 && length && !length->empty() &&
      length->find_first_not_of("0123456789") == std::string::npos &&
      (length->size() > 19 || std::stoull(*length) > limit)) {
    warn("the chunk index of " + path + " is unusable; it is downloaded whole: it is " + *length +
         " bytes, more than 1 % of the blob's");
    return std::nullopt;
  }
  const std::vector<std::byte> bytes =
      OMBREL_TRY(read_body(response, static_cast<std::size_t>(limit)));
  m_summary.fetched += bytes.size();
  Result<delta::ChunkIndex> index =
      delta::read_chunk_index(bytes, {.sha256 = entry.sha256, .size = entry.size});
  if (!index) {
    warn((std::move(index).error().context("the chunk index of " + path +
                                           " is unusable; it is downloaded whole"))
             .one_line());
    return std::nullopt;
  }
  return std::move(*index);
}

} // namespace

DeltaSummary run_delta_step(std::span<const std::string> patcher_arguments,
                            const std::optional<std::string>& environment_key,
                            std::chrono::seconds stall_timeout, const DeltaObserver& observer) {
  std::vector<const char*> argv{"ombrel-patcher"};
  for (const std::string& argument : patcher_arguments) {
    argv.push_back(argument.c_str());
  }
  // The patcher reports its own usage errors.
  const std::variant<Args, tool::CliExit> parsed = parse_args(argv, environment_key);
  const Args* args = std::get_if<Args>(&parsed);
  if (args == nullptr) {
    return {};
  }
  Step step(*args, stall_timeout, observer);
  step.run();
  DeltaSummary summary = step.summary();
  summary.install_dir = args->install_dir;
  return summary;
}

} // namespace ombrel::delta_client
