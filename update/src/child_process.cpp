#include "child_process.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/prctl.h>
#endif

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

constexpr int k_reset_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// Blocks every signal while it lives: a handler of ours must never run in
// the child between fork and exec, where it would write into our signal
// pipe as if we had been signalled.
class SignalsHeld {
public:
  SignalsHeld() {
    sigset_t all;
    sigfillset(&all);
    ::sigprocmask(SIG_SETMASK, &all, &m_saved);
  }
  ~SignalsHeld() { ::sigprocmask(SIG_SETMASK, &m_saved, nullptr); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
  sigset_t m_saved{};
};

// Sends errno to the parent waiting on `report` and ends the child.
[[noreturn]] void give_up(int report) {
  const int error = errno;
  [[maybe_unused]] const ssize_t written = ::write(report, &error, sizeof error);
  ::_exit(127);
}

// The child's side of the fork, up to exec. Only async-signal-safe calls:
// the parent's memory is a copy taken at any moment.
[[noreturn]] void become_program(const char* program, char* const* argv, pid_t parent,
                                 const Pipe& out, const Pipe& err, int report) {
#ifdef __linux__
  // The patcher holds the install's lock: it must not run on, unsupervised,
  // after we are gone, however we went.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
    give_up(report);
  }
#endif
  // We may have died before the request above took effect; then nobody
  // would ever send that signal.
  if (::getppid() != parent) {
    ::_exit(127);
  }
  if (::dup2(out.write.get(), STDOUT_FILENO) < 0 || ::dup2(err.write.get(), STDERR_FILENO) < 0) {
    give_up(report);
  }
  // Signals we catch or ignore go back to their defaults, so the child can
  // always be stopped.
  for (const int signal : k_reset_signals) {
    ::signal(signal, SIG_DFL);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(program, argv, environ);
  give_up(report);
}

// Waits for the exec's verdict: end of file when it succeeded, the child's
// errno when it did not.
Status exec_outcome(UniqueFd report, pid_t pid, const std::string& program) {
  int error = 0;
  ssize_t got = -1;
  do {
    got = ::read(report.get(), &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  if (got == 0) {
    return {};
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return fail(os_error(got == sizeof error ? error : EIO).context("run " + program));
}

} // namespace

Result<ChildProcess> spawn_with_pipes(const std::filesystem::path& program,
                                      const std::vector<std::string>& arguments) {
  Pipe out = OMBREL_TRY(make_pipe());
  Pipe err = OMBREL_TRY(make_pipe());
  Pipe report = OMBREL_TRY(make_pipe());

  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (const std::string& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);

  const pid_t parent = ::getpid();
  pid_t pid = -1;
  {
    const SignalsHeld held;
    pid = ::fork();
    if (pid == 0) {
      become_program(program.c_str(), argv.data(), parent, out, err, report.write.get());
    }
  }
  if (pid < 0) {
    return fail(last_os_error().context("run " + program.string()));
  }
  report.write.reset();
  OMBREL_TRY(exec_outcome(std::move(report.read), pid, program.string()));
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
