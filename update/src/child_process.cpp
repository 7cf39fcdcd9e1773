#include "child_process.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace ombrel::update {
namespace {

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<Pipe> make_pipe() {
  int fds[2] = {-1, -1};
  if (::pipe(fds) != 0) {
    return fail(last_os_error().context("create pipe"));
  }
  Pipe pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
  // Only the child's copies, made by dup2 below, survive the exec.
  for (const int fd : fds) {
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
      return fail(last_os_error().context("create pipe"));
    }
  }
  return pipe;
}

// Owners of the spawn attributes, destroyed on every way out.
class SpawnSetup {
public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&m_actions);
    ::posix_spawnattr_init(&m_attributes);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&m_actions);
    ::posix_spawnattr_destroy(&m_attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t m_actions{};
  posix_spawnattr_t m_attributes{};
};

} // namespace

Result<ChildProcess> spawn_with_pipes(const std::filesystem::path& program,
                                      const std::vector<std::string>& arguments) {
  Pipe out = OMBREL_TRY(make_pipe());
  Pipe err = OMBREL_TRY(make_pipe());

  SpawnSetup setup;
  ::posix_spawn_file_actions_adddup2(&setup.m_actions, out.write.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&setup.m_actions, err.write.get(), STDERR_FILENO);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    sigaddset(&defaults, signal);
  }
  sigset_t none;
  sigemptyset(&none);
  ::posix_spawnattr_setsigdefault(&setup.m_attributes, &defaults);
  ::posix_spawnattr_setsigmask(&setup.m_attributes, &none);
  ::posix_spawnattr_setflags(&setup.m_attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (const std::string& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int error = ::posix_spawn(&pid, program.c_str(), &setup.m_actions, &setup.m_attributes,
                                  argv.data(), environ);
  if (error != 0) {
    return fail(os_error(error).context("run " + program.string()));
  }
  return ChildProcess{.pid = pid, .out = std::move(out.read), .err = std::move(err.read)};
}

Result<int> wait_for_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return fail(last_os_error().context("wait for process " + std::to_string(pid)));
    }
  }
  return status;
}

} // namespace ombrel::update
