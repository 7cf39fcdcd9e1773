#include <ombrel/patcher/run.hpp>

#include <ombrel/core/utf8.hpp>
#include <ombrel/patcher/progress.hpp>
#include <ombrel/patcher/stdout.hpp>

#include <cerrno>
#include <string>
#include <sys/stat.h>

namespace ombrel {
namespace {

std::string server_base(std::string server) {
  server.erase(server.find_last_not_of('/') + 1);
  return server;
}

bool is_existing_directory(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// 0 or the errno of mkdir(2); the mode is reduced by the file-creation mask.
int make_directory(const std::filesystem::path& dir) {
  return ::mkdir(dir.c_str(), 0777) == 0 ? 0 : errno;
}

// Creates `dir` and its missing ancestors. Only a missing ancestor is worth
// creating; any other refusal stands unless a directory is there after all.
Status create_directory_chain(const std::filesystem::path& dir) {
  if (dir.empty()) {
    return {};
  }
  int error = make_directory(dir);
  const std::filesystem::path parent = dir.parent_path();
  if (error == ENOENT && parent != dir) {
    OMBREL_TRY(create_directory_chain(parent));
    error = make_directory(dir);
  }
  if (error == 0 || is_existing_directory(dir)) {
    return {};
  }
  return fail(os_error(error));
}

Status create_install_dir(const std::filesystem::path& install_dir) {
  if (Status created = create_directory_chain(install_dir); !created) {
    return fail(std::move(created).error().context("create " + display_path(install_dir)));
  }
  return {};
}

} // namespace

std::filesystem::path resolve_state_dir(const std::filesystem::path& install_dir,
                                        const std::filesystem::path& state_dir) {
  return state_dir.is_absolute() ? state_dir : install_dir / state_dir;
}

Status run(Args args) {
  [[maybe_unused]] const std::string server = server_base(std::move(args.server));
  OMBREL_TRY(create_install_dir(args.install_dir));
  [[maybe_unused]] Progress progress(args.json_progress, write_stdout_or_exit);

  // The stages follow here in this order, each lent `server`, `args` and
  // `progress`: fetch and validate the manifest, apply the signature policy,
  // plan the jobs, patch each job, prune when asked, write the state file,
  // then the "complete" event and the final line.
  return {};
}

} // namespace ombrel
