#include "attempt.hpp"

#include "error_relay.hpp"
#include "free_space.hpp"
#include "output.hpp"
#include "part_file.hpp"
#include "patcher_arguments.hpp"

#include <ombrel/core/error.hpp>
#include <ombrel/events/read.hpp>
#include <ombrel/tool/format.hpp>
#include <ombrel/tool/report.hpp>
#include <ombrel/tool/terminal.hpp>
#include <ombrel/update/head_and_tail.hpp>
#include <ombrel/update/receive_watch.hpp>
#include <ombrel/update/tracker.hpp>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>

namespace ombrel::update {

namespace {

using tool::render_report;

constexpr std::chrono::milliseconds k_tick{250};
// How long a patcher asked to stop may take before it is killed: enough to
// close its files, never an open-ended wait.
constexpr std::chrono::seconds k_stop_grace{5};
constexpr int k_failed = 1;
constexpr int k_abnormal_end = 101;
constexpr int k_signalled = 128;
constexpr int k_usage_error = 2;
constexpr std::string_view k_resumes = "The next run resumes where this one stopped.";
// Bytes kept of each end of the patcher's standard error: many times the
// longest report it writes.
constexpr std::size_t k_errors_kept = std::size_t{64} * 1024;

// One run of the patcher, from its start to the end of its output.
class Supervisor {
public:
  Supervisor(const UpdateArgs& args, AttemptOrder order, ChildProcess child, SignalPipe& signals,
             Watchers watchers)
      : m_args(args), m_order(order), m_child(std::move(child)), m_signals(signals),
        m_view(watchers.view), m_tracker(watchers.tracker), m_heartbeats(watchers.heartbeats),
        m_receipts(m_child.pid), m_stall_notice(stall_notice_after(args)) {}

  AttemptEnd run();

private:
  void read_output();
  void read_errors();
  void take_signals();
  void tick();
  void stop_patcher(int signal);
  void kill_when_past_grace(Clock::time_point now);
  Result<int> reap();
  void lose_output();
  void show(const events::Event& event, Clock::time_point now);
  void note_stall(Clock::time_point now);
  void end_stall(Clock::time_point now);
  void check_free_space(const events::Manifest& manifest);
  AttemptEnd finish(int wait_status);
  AttemptEnd failure(int wait_status);
  bool part_left() const;
  AttemptEnd failed(events::FailureKind kind, std::vector<std::string> chain, std::string closing,
                    int status);

  const UpdateArgs& m_args;
  AttemptOrder m_order;
  ChildProcess m_child;
  SignalPipe& m_signals;
  View& m_view;
  RunTracker& m_tracker;
  HeartbeatClock* m_heartbeats;
  ReceiveWatch m_receipts;
  std::chrono::seconds m_stall_notice;
  // When the stall told as a "stall" event began.
  std::optional<Clock::time_point> m_stall_told;
  events::EventReader m_reader;
  HeadAndTail m_errors{k_errors_kept};
  // Set when the patcher's output could not be read as event lines.
  std::optional<Error> m_unreadable;
  // Set once the patcher was asked to stop: then it has until then.
  std::optional<Clock::time_point> m_stop_deadline;
  bool m_killed = false;
  bool m_stalled = false;
  std::optional<int> m_interrupted_by;
  bool m_heard_lines = false;
  bool m_output_lost = false;
  // errno's text when standard output refused a write.
  std::string m_output_error;
};

AttemptEnd Supervisor::run() {
  auto next_tick = Clock::now() + k_tick;
  while ((m_child.out || m_child.err) && !m_killed) {
    std::array<pollfd, 3> fds{{{m_child.out.get(), POLLIN, 0},
                               {m_child.err.get(), POLLIN, 0},
                               {m_signals.fd(), POLLIN, 0}}};
    const auto wait =
        std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - Clock::now());
    const int ready =
        ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(wait.count(), 0)));
    if (ready < 0 && errno != EINTR) {
      stop_patcher(SIGTERM);
      break;
    }
    if (ready > 0) {
      if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        read_output();
      }
      if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        read_errors();
      }
      if ((fds[2].revents & POLLIN) != 0) {
        take_signals();
      }
    }
    if (Clock::now() >= next_tick) {
      tick();
      next_tick = Clock::now() + k_tick;
    }
  }
  // A terminal's Ctrl-C reaches the patcher and us together; the patcher's
  // end may be seen before our handler's byte, which is there by now.
  take_signals();
  const Result<int> status = reap();
  if (!status) {
    return failed(events::FailureKind::other, status.error().chain(), render_report(status.error()),
                  k_failed);
  }
  return finish(*status);
}

// The reader's error as a chain of this tool's own, for its report.
Error as_error(const events::ReadError& read_error) {
  auto link = read_error.chain.rbegin();
  Error error(*link);
  while (++link != read_error.chain.rend()) {
    error = Error(*link, std::move(error));
  }
  return error;
}

// Reads what one poll said is there; the pipe is closed at its end.
void read_available(UniqueFd& fd, std::string& into) {
  std::array<char, 65536> buffer{};
  const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
  if (got < 0 && errno == EINTR) {
    return;
  }
  if (got <= 0) {
    fd.reset();
    return;
  }
  into.append(buffer.data(), static_cast<std::size_t>(got));
}

void Supervisor::read_output() {
  std::string bytes;
  read_available(m_child.out, bytes);
  const std::optional<events::ReadError> refused = m_reader.feed(bytes);
  while (auto line = m_reader.next_line()) {
    const events::ParsedLine parsed = events::parse_event(*line);
    if (const auto* error = std::get_if<events::ReadError>(&parsed)) {
      relay_to_stderr("ombrel-update: ignored a line from the patcher: " + error->chain.back() +
                      "\n");
      continue;
    }
    const auto& event = std::get<events::Event>(parsed);
    const auto now = Clock::now();
    m_heard_lines = true;
    const std::optional<events::Resume> resume = m_tracker.on_event(event, now);
    if (!m_output_lost && !m_view.on_line(*line, event, m_tracker, now)) {
      lose_output();
    }
    if (resume) {
      show(*resume, now);
    }
    // Totals once the manifest is planned, so a launcher has them from the
    // start, and once a resume shows bytes on disk that the manifest's
    // total counts but no one will fetch.
    const auto* manifest = std::get_if<events::Manifest>(&event);
    if (resume || manifest != nullptr || std::holds_alternative<events::FileDone>(event)) {
      show(m_tracker.totals(), now);
    }
    if (manifest != nullptr && m_order == AttemptOrder::first) {
      check_free_space(*manifest);
    }
  }
  if (refused && !m_unreadable) {
    m_unreadable = as_error(*refused).context("read the patcher's output");
    stop_patcher(SIGTERM);
  }
}

void Supervisor::show(const events::Event& event, Clock::time_point now) {
  if (!m_output_lost && !m_view.on_update_event(event, m_tracker, now)) {
    lose_output();
  }
}

// A stall is told once it lasts the notice's time, and its end once bytes
// come again or the wait is over.
void Supervisor::note_stall(Clock::time_point now) {
  const auto waiting = m_tracker.waiting_for(now);
  const bool stalled = waiting && *waiting >= m_stall_notice;
  if (stalled && !m_stall_told) {
    m_stall_told = now - *waiting;
    show(events::Stall{m_tracker.path(),
                       static_cast<std::uint64_t>(
                           std::chrono::duration_cast<std::chrono::seconds>(*waiting).count())},
         now);
  } else if (!stalled) {
    end_stall(now);
  }
}

void Supervisor::end_stall(Clock::time_point now) {
  if (!m_stall_told) {
    return;
  }
  const auto lasted = std::chrono::duration_cast<std::chrono::seconds>(now - *m_stall_told);
  m_stall_told.reset();
  show(events::StallEnd{static_cast<std::uint64_t>(lasted.count())}, now);
}

// Only a warning: every file put in place frees the one it replaces, so a
// tight disk may still take the update.
void Supervisor::check_free_space(const events::Manifest& manifest) {
  const std::uint64_t built = m_tracker.delta_built();
  const std::uint64_t wanted = manifest.total_bytes > built ? manifest.total_bytes - built : 0;
  const std::optional<std::string> install =
      patcher_option(m_args.patcher_arguments, "--install-dir");
  if (!install || wanted == 0) {
    return;
  }
  const std::optional<std::uint64_t> free = free_bytes_at(*install);
  if (free && *free < wanted) {
    m_view.on_warning("warning: " + tool::format_bytes(wanted) + " to download, but only " +
                      tool::format_bytes(*free) + " free at " + *install);
  }
}

void Supervisor::read_errors() {
  std::string bytes;
  read_available(m_child.err, bytes);
  m_errors.append(bytes);
}

void Supervisor::take_signals() {
  for (const int signal : m_signals.take()) {
    if (!m_interrupted_by) {
      m_interrupted_by = signal;
    }
    // The same signal the user sent: a terminal's Ctrl-C may have reached
    // the patcher already, which changes nothing.
    stop_patcher(signal);
  }
}

void Supervisor::tick() {
  const auto now = Clock::now();
  if (m_tracker.waits_on_network()) {
    m_tracker.on_receipt(m_receipts.look(), now);
  }
  if (!m_output_lost && !m_view.on_tick(m_tracker, now)) {
    lose_output();
  }
  note_stall(now);
  if (m_heartbeats != nullptr) {
    if (const auto beat = m_heartbeats->due(m_tracker, Between::attempt, now)) {
      show(*beat, now);
    }
  }
  const auto waiting = m_tracker.waiting_for(now);
  if (m_args.stall_timeout && waiting && *waiting >= *m_args.stall_timeout && !m_stop_deadline) {
    m_stalled = true;
    stop_patcher(SIGTERM);
  }
  kill_when_past_grace(now);
}

void Supervisor::lose_output() {
  m_output_error = last_os_error().message();
  m_output_lost = true;
  stop_patcher(SIGTERM);
}

void Supervisor::stop_patcher(int signal) {
  if (!m_stop_deadline) {
    m_stop_deadline = Clock::now() + k_stop_grace;
  }
  ::kill(m_child.pid, signal);
}

// A patcher that ignores being asked to stop would otherwise run on
// unwatched; past the grace it is killed and the run reported as stopped.
void Supervisor::kill_when_past_grace(Clock::time_point now) {
  if (m_stop_deadline && now >= *m_stop_deadline && !m_killed) {
    m_killed = true;
    ::kill(m_child.pid, SIGKILL);
  }
}

// Waits for the patcher's end. One that closed its output without ending is
// watched as before: silent, it stalls; signals still stop it; asked to stop,
// it gets its grace, then is killed.
Result<int> Supervisor::reap() {
  constexpr std::chrono::milliseconds k_look_again{20};
  auto next_tick = Clock::now() + k_tick;
  while (!m_killed) {
    int status = 0;
    const pid_t ended = ::waitpid(m_child.pid, &status, WNOHANG);
    if (ended == m_child.pid) {
      return status;
    }
    if (ended < 0 && errno != EINTR) {
      return fail(last_os_error().context("wait for process " + std::to_string(m_child.pid)));
    }
    pollfd signals{m_signals.fd(), POLLIN, 0};
    if (::poll(&signals, 1, static_cast<int>(k_look_again.count())) > 0) {
      take_signals();
    }
    if (Clock::now() >= next_tick) {
      tick();
      next_tick = Clock::now() + k_tick;
    }
  }
  return wait_for_exit(m_child.pid);
}

AttemptEnd ended(AttemptEnd::How how, int status) {
  AttemptEnd end;
  end.how = how;
  end.status = status;
  return end;
}

// What the tracker saw of the download under way, checked on disk: a
// part the patcher removed or one an earlier run left is seen only there.
bool Supervisor::part_left() const {
  const Stage stage = m_tracker.stage();
  const std::optional<std::string> install =
      patcher_option(m_args.patcher_arguments, "--install-dir");
  if (!install || (stage != Stage::downloading && stage != Stage::verifying)) {
    return false;
  }
  return part_file_remains(*install, m_tracker.path(), m_tracker.sha256());
}

AttemptEnd Supervisor::failed(events::FailureKind kind, std::vector<std::string> chain,
                              std::string closing, int status) {
  AttemptEnd end{.how = AttemptEnd::How::failed,
                 .status = status,
                 .failure = {kind, std::nullopt},
                 .chain = std::move(chain),
                 .resumable = part_left(),
                 .closing = std::move(closing)};
  return end;
}

AttemptEnd Supervisor::finish(int wait_status) {
  end_stall(Clock::now());
  if (m_output_lost) {
    AttemptEnd end = ended(AttemptEnd::How::output_lost, k_abnormal_end);
    end.closing = "failed printing to stdout: " + m_output_error + "\n";
    return end;
  }
  const bool exited = WIFEXITED(wait_status);
  const int exit_status = exited ? WEXITSTATUS(wait_status) : 0;
  if (exited && exit_status == k_usage_error && !m_heard_lines && !m_args.json_progress &&
      !m_interrupted_by) {
    return ended(AttemptEnd::How::rejected, k_usage_error);
  }
  if (exited && exit_status == 0 && !m_stalled && !m_unreadable) {
    // Even after a Ctrl-C: the patcher got to the end first.
    const bool shown = m_view.on_success(m_tracker, Clock::now());
    relay_errors(m_errors.text());
    return shown ? ended(AttemptEnd::How::succeeded, 0)
                 : ended(AttemptEnd::How::output_lost, k_abnormal_end);
  }
  [[maybe_unused]] const bool shown = m_view.on_failure();
  relay_errors(m_errors.text());
  return failure(wait_status);
}

// What went wrong, once the patcher's own report is out.
AttemptEnd Supervisor::failure(int wait_status) {
  const bool exited = WIFEXITED(wait_status);
  const int exit_status = exited ? WEXITSTATUS(wait_status) : 0;
  const std::string killed = m_killed ? "The patcher did not stop within " +
                                            std::to_string(k_stop_grace.count()) +
                                            " s, so it was killed.\n"
                                      : "";
  const std::string resumes = killed + std::string(k_resumes) + "\n";
  // Whatever the patcher's status: a run we stopped did not succeed.
  if (m_unreadable) {
    return failed(events::FailureKind::other, m_unreadable->chain(),
                  render_report(*m_unreadable) + resumes, k_failed);
  }
  if (m_stalled) {
    const std::string seconds = std::to_string(m_args.stall_timeout->count());
    std::string message = "no data arrived for " + seconds +
                          " s, so the patcher was stopped (--stall-timeout " + seconds + ")";
    std::string closing = "Error: " + message + "\n" + resumes;
    return failed(events::FailureKind::stalled, {std::move(message)}, std::move(closing), k_failed);
  }
  if (exited) {
    if (exit_status == k_usage_error && !m_heard_lines) {
      return failed(events::FailureKind::usage, {first_line(m_errors.text())}, "", exit_status);
    }
    std::vector<std::string> chain =
        events::read_report(m_errors.text())
            .value_or(std::vector<std::string>{"the patcher ended with status " +
                                               std::to_string(exit_status)});
    AttemptEnd end = failed(events::FailureKind::other, chain, "", exit_status);
    end.failure = events::classify_failure(chain);
    return end;
  }
  const int signal = WTERMSIG(wait_status);
  if (m_interrupted_by) {
    return failed(events::FailureKind::interrupted, {"the patcher was stopped"},
                  "Interrupted: the patcher was stopped.\n" + resumes,
                  k_signalled + *m_interrupted_by);
  }
  std::string message = "the patcher was ended by signal " + std::to_string(signal);
  std::string closing = "Error: " + message + "\n" + resumes;
  return failed(signal == SIGTERM || signal == SIGINT ? events::FailureKind::interrupted
                                                      : events::FailureKind::other,
                {std::move(message)}, std::move(closing), k_signalled + signal);
}

} // namespace

std::chrono::seconds stall_notice_after(const UpdateArgs& args) {
  if (!args.stall_timeout) {
    return k_stall_notice;
  }
  return std::min(k_stall_notice, std::max(std::chrono::seconds(1), *args.stall_timeout / 2));
}

AttemptEnd run_attempt(const UpdateArgs& args, AttemptOrder order, ChildProcess child,
                       SignalPipe& signals, Watchers watchers) {
  return Supervisor(args, order, std::move(child), signals, watchers).run();
}

} // namespace ombrel::update
