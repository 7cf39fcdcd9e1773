#include <ombrel/patcher/run.hpp>

#include <ombrel/core/posix_path.hpp>
#include <ombrel/core/state.hpp>
#include <ombrel/core/utf8.hpp>
#include <ombrel/patcher/download.hpp>
#include <ombrel/patcher/fetcher.hpp>
#include <ombrel/patcher/install_lock.hpp>
#include <ombrel/patcher/install_tree.hpp>
#include <ombrel/patcher/manifest_download.hpp>
#include <ombrel/patcher/plan.hpp>
#include <ombrel/patcher/progress.hpp>
#include <ombrel/patcher/prune.hpp>
#include <ombrel/patcher/prune_guard.hpp>
#include <ombrel/patcher/replace.hpp>
#include <ombrel/patcher/signature_policy.hpp>

#include <algorithm>
#include <set>
#include <string>
#include <utility>

namespace ombrel {
namespace {

std::string server_base(std::string server) {
  server.erase(server.find_last_not_of('/') + 1);
  return server;
}

std::filesystem::path state_file_for(const Args& args) {
  return args.state_dir ? state_path_in(resolve_state_dir(args.install_dir, *args.state_dir))
                        : state_path(args.install_dir);
}

// A state directory inside the install is reached through the run's own
// handles, as the release's files are; one given as an absolute path, or
// one that climbs out with "..", is the caller's choice and taken as named.
Status write_state(const Args& args, const Manifest& manifest, InstallTree& tree) {
  const std::filesystem::path state_file = state_file_for(args);
  const std::filesystem::path inside =
      args.state_dir ? *args.state_dir : state_path(args.install_dir).parent_path().filename();
  const bool climbs = std::ranges::any_of(inside, [](const auto& piece) { return piece == ".."; });
  if (inside.is_absolute() || climbs) {
    return write_install_state_to(state_file, manifest);
  }
  const DirectoryHandle* state_dir = OMBREL_TRY(tree.directory(inside.native()));
  return write_install_state_in(*state_dir, state_file, manifest);
}

// Every path the manifest lists, whether its file matched or not.
std::set<std::string> expected_paths(const Manifest& manifest) {
  std::set<std::string> paths;
  for (const auto& [path, file] : manifest.files) {
    paths.insert(paths.end(), path);
  }
  return paths;
}

// Downloads and installs one changed file. Its identity goes to
// `listed_files` when pruning follows, since a file system that normalises
// names may list it under another spelling. Identity and execute bits are
// those of the file installed, held open since it was written.
Status install_job(Fetcher& fetcher, const std::string& server, const PatchJob& job,
                   Progress& progress, InstallTree& tree, std::set<FileIdentity>* listed_files) {
  progress.download_started(job.path, job.size, job.sha256);
  const InstalledFile installed = OMBREL_TRY(patch_file(fetcher, server, job, progress, tree));
  if (listed_files != nullptr) {
    listed_files->emplace(installed.metadata.device, installed.metadata.inode);
  }
  progress.download_done(job.path, job.size);
  return apply_executable_flag(installed.file, job.executable, installed.metadata);
}

} // namespace

std::filesystem::path resolve_state_dir(const std::filesystem::path& install_dir,
                                        const std::filesystem::path& state_dir) {
  return state_dir.is_absolute() ? state_dir : install_dir / state_dir;
}

Status run(Args args, Fetcher& fetcher, const std::optional<std::filesystem::path>& home,
           Progress::LineWriter write_line) {
  const std::string server = server_base(std::move(args.server));
  if (args.prune) {
    OMBREL_TRY(refuse_pruning_empty_install_dir(args.install_dir));
  }
  OMBREL_TRY_CONTEXT(create_directory_chain(args.install_dir),
                     "create " + display_path(args.install_dir));
  const DirectoryHandle locked_install = OMBREL_TRY(lock_install_dir(args.install_dir));
  if (args.prune) {
    OMBREL_TRY(refuse_pruning_beyond_an_install(locked_install, args.install_dir, home));
  }
  Progress progress(args.json_progress, std::move(write_line));

  const ManifestEnvelope envelope = OMBREL_TRY(download_manifest(fetcher, server, args.channel));
  OMBREL_TRY(apply_signature_policy(envelope, args.channel, args.trusted_public_key, progress));
  const Manifest& manifest = envelope.manifest;

  InstallTree tree(locked_install, args.install_dir);
  PatchPlan plan = OMBREL_TRY(plan_patch_jobs(manifest, args.install_dir, tree, progress,
                                              args.prune ? Identities::record : Identities::skip));
  progress.planned(manifest, plan.changed.size());

  std::uint64_t changed_files = 0;
  for (const ManifestEntry* entry : plan.changed) {
    OMBREL_TRY(install_job(fetcher, server, patch_job(*entry, args.install_dir), progress, tree,
                           args.prune ? &plan.expected_files : nullptr));
    ++changed_files;
  }

  if (args.prune) {
    OMBREL_TRY(prune_unknown_files(locked_install, args.install_dir, expected_paths(manifest),
                                   plan.expected_files, progress));
  }
  OMBREL_TRY(write_state(args, manifest, tree));
  progress.completed(manifest, changed_files);
  return {};
}

} // namespace ombrel
