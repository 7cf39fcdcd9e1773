/*
 * Supervises an update run: it picks a view for standard output, runs the delta step, then spawns
 * the patcher again and again until an attempt succeeds, is rejected, loses its output or runs out
 * of retries. supervise announces the run before installing the signal pipe. Update::run stores
 * that pipe for run_delta, wait_unless_stopped and rejected to read. The RunTracker carries byte
 * and file counts across attempts, and its totals decide whether a failed attempt made progress,
 * which resets the count of fruitless attempts. Failures that end the run after the retry
 * decision, and signals, go through give_up, which writes the closing text, the hints and a
 * RunError event.
 */
#include <ombrel/update/supervise.hpp>

#include "attempt.hpp"
#include "child_process.hpp"
#include "delta_stage.hpp"
#include "error_relay.hpp"
#include "output.hpp"
#include "patcher_arguments.hpp"
#include "signal_pipe.hpp"
#include "view.hpp"

#include <ombrel/delta_client/unused_parts.hpp>
#include <ombrel/events/failure.hpp>
#include <ombrel/tool/format.hpp>
#include <ombrel/tool/report.hpp>
#include <ombrel/tool/terminal.hpp>
#include <ombrel/update/tracker.hpp>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>

namespace ombrel::update {
namespace {

using tool::render_report;

// Exit status when the patcher cannot be spawned or the signal pipe cannot be installed.
constexpr int k_failed = 1;
constexpr int k_abnormal_end = 101;
// Added to the signal number to form the exit status of a run stopped by a signal, so SIGINT (2)
// gives 130.
constexpr int k_signalled = 128;
// However many attempts fetched nothing, a retry waits no longer than this.
constexpr std::chrono::seconds k_longest_backoff{60};

// JSON progress takes precedence. Otherwise a terminal on standard output gets the redrawn status
// line, coloured as tool::colour_wanted decides, and anything else gets plain text.
std::unique_ptr<View> choose_view(const UpdateArgs& args, std::chrono::seconds stall_notice) {
  if (args.json_progress) {
    return make_event_view(stall_notice);
  }
  if (::isatty(STDOUT_FILENO) == 1) {
    return make_terminal_view(tool::colour_wanted() ? Colour::on : Colour::off, stall_notice);
  }
  return make_text_view(stall_notice);
}

// The program name comes first, then --json-progress only when json_progress is false, then the
// user's patcher arguments unchanged. rejected() sets json_progress so that no flag of its own is
// added.
std::vector<std::string> patcher_argv(const UpdateArgs& args) {
  std::vector<std::string> argv{args.program};
  if (!args.json_progress) {
    argv.emplace_back("--json-progress");
  }
  argv.insert(argv.end(), args.patcher_arguments.begin(), args.patcher_arguments.end());
  return argv;
}

// The result of the write is ignored, since standard error is where failures would be reported.
void tell(const std::string& text) {
  [[maybe_unused]] const bool written = write_all(STDERR_FILENO, text);
}

// Doubles the base delay once for each fruitless attempt after the first, and stops early at the
// cap. With a 2 s retry delay, fruitless 1 gives 2 s, 3 gives 8 s and 6 gives 60 s rather than 64
// s. Fruitless 0 also gives the base delay.
std::chrono::milliseconds backoff(const UpdateArgs& args, unsigned fruitless) {
  const auto base = args.retry_delay.value_or(k_default_retry_delay);
  auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(base);
  for (unsigned doubled = 1; doubled < fruitless && delay < k_longest_backoff; ++doubled) {
    delay *= 2;
  }
  return std::min<std::chrono::milliseconds>(delay, k_longest_backoff);
}

// How often the wait before a retry looks whether a heartbeat is due.
constexpr std::chrono::milliseconds k_wait_tick{250};

// The next step the person at the keyboard can take, on standard error
// after the report.
std::string hints(const AttemptEnd& end, const events::RunError& error, Stage stage,
                  const std::vector<std::string>& patcher_arguments) {
  std::string text;
  // Only while the manifest is being fetched does not_found point at the channel itself.
  if (end.failure.kind == events::FailureKind::not_found && stage == Stage::fetching_manifest) {
    const auto channel = channel_of(patcher_arguments);
    text += "hint: channel '" + channel + "' not found on the server\n";
  }
  if (end.failure.kind == events::FailureKind::signature && trusted_key_of(patcher_arguments)) {
    text += "hint: the trusted public key is " + *trusted_key_of(patcher_arguments) +
            "; the patcher does not say which key signed the manifest\n";
  }
  // The resume hint appears only when the error is resumable and the attempt left no closing text
  // of its own.
  if (error.resumable && end.closing.empty()) {
    text += "hint: run again to resume" + (error.path ? " " + *error.path : std::string()) + "\n";
  }
  return text;
}

class Update {
public:
  // m_args and m_patcher are held as references, so both must outlive the Update; supervise keeps
  // it on its own stack.
  Update(const UpdateArgs& args, const std::filesystem::path& patcher)
      : m_args(args), m_patcher(patcher), m_view(choose_view(args, stall_notice_after(args))),
        m_tracker(Clock::now()) {}

  // The run's first event, before anything else is done or said; false when
  // standard output refused it.
  bool announce();
  // Reports the last OS error on standard error and returns the abnormal-end status.
  int output_refused();
  // The delta step, then the attempts, with the signals caught from here on.
  int run(SignalPipe& signals);

private:
  bool show(const events::Event& event) {
    return m_view->on_update_event(event, m_tracker, Clock::now());
  }
  // The run's exit status when it ends here, or nothing to try again.
  std::optional<int> after_failure(const AttemptEnd& end, std::uint64_t attempt, bool progressed);
  // Ends the run with the closing text, the hints and the RunError event, and returns end.status.
  int give_up(const AttemptEnd& end);
  std::optional<int> wait_unless_stopped(std::chrono::milliseconds delay);
  int rejected();
  // The exit status when a signal stopped the delta step.
  std::optional<int> run_delta();
  void remove_unused_parts() const;

  // Filled by run_delta; remove_unused_parts reads it after a success.
  delta_client::DeltaSummary m_delta;
  // Attempts in a row that got no further than the ones before them.
  unsigned m_fruitless = 0;

  const UpdateArgs& m_args;
  const std::filesystem::path& m_patcher;
  // Null until run sets it, so run_delta, wait_unless_stopped and rejected may only be reached
  // from run.
  SignalPipe* m_signals = nullptr;
  std::unique_ptr<View> m_view;
  RunTracker m_tracker;
  // Decides when heartbeats are due during the delta step and retry waits, and is handed to each
  // attempt through Watchers.
  HeartbeatClock m_heartbeats{Clock::now()};
};

int Update::output_refused() {
  tell("failed printing to stdout: " + last_os_error().message() + "\n");
  return k_abnormal_end;
}

bool Update::announce() {
  const unsigned retries = m_args.retries.value_or(k_default_retries);
  return show(events::UpdateStart{retries, events::k_update_events_version});
}

int Update::run(SignalPipe& signals) {
  m_signals = &signals;
  if (const std::optional<int> stopped = run_delta()) {
    return *stopped;
  }
  // Attempts are numbered from 1, and only the first is run as AttemptOrder::first.
  for (std::uint64_t attempt = 1;; ++attempt) {
    // Folds the previous attempt's counts into the tracker's base before the new child starts.
    m_tracker.begin_attempt(Clock::now());
    Result<ChildProcess> child = spawn_with_pipes(m_patcher, patcher_argv(m_args));
    if (!child) {
      tell(render_report(child.error()));
      return k_failed;
    }
    // Snapshot taken before the attempt so that its progress can be judged afterwards.
    const events::Fetched before = m_tracker.totals();
    const std::uint64_t files_before = m_tracker.files_done();
    // When the Attempt event cannot be written, the just-spawned child is terminated and reaped
    // before the run ends.
    if (!show(events::Attempt{attempt})) {
      ::kill(child->pid, SIGTERM);
      static_cast<void>(wait_for_exit(child->pid));
      return output_refused();
    }
    AttemptEnd end =
        run_attempt(m_args, attempt == 1 ? AttemptOrder::first : AttemptOrder::later,
                    std::move(*child), *m_signals, Watchers{*m_view, m_tracker, &m_heartbeats});
    switch (end.how) {
    case AttemptEnd::How::rejected:
      // The patcher refused the command line; rejected() runs it once more with the user's
      // arguments alone.
      return rejected();
    case AttemptEnd::How::output_lost:
      tell(end.closing);
      return end.status;
    case AttemptEnd::How::succeeded:
      // Part files are removed only after a success. A failure to remove them only warns and does
      // not change the exit status.
      remove_unused_parts();
      // If standard output refuses the final totals, the run ends abnormally despite the success.
      return show(m_tracker.totals()) ? end.status : k_abnormal_end;
    case AttemptEnd::How::failed:
      break;
    }
    // Totals after a failed attempt are best effort, and a refused write here does not stop
    // retries.
    [[maybe_unused]] const bool totals_shown = show(m_tracker.totals());
    // Progress means any increase in downloaded bytes or finished files over the snapshot.
    const bool progressed =
        m_tracker.total_downloaded() > before.done_bytes || m_tracker.files_done() > files_before;
    if (const std::optional<int> status = after_failure(end, attempt, progressed)) {
      return *status;
    }
  }
}

std::optional<int> Update::after_failure(const AttemptEnd& end, std::uint64_t attempt,
                                         bool progressed) {
  const unsigned retries = m_args.retries.value_or(k_default_retries);
  // Progress resets the count, so retries limits failures in a row that made no progress, not
  // attempts in total. With retries 3, three failed attempts in a row that fetch nothing end the
  // run, while one that finishes a file starts the count again.
  m_fruitless = progressed ? 0 : m_fruitless + 1;
  // A failure that is not transient, or a retry budget of 0, ends the run at once.
  if (!events::is_transient(end.failure.kind) || retries == 0 || m_fruitless >= retries) {
    return give_up(end);
  }
  const auto delay = backoff(m_args, m_fruitless);
  // The chain's first entry is the headline; an empty chain gives an empty message.
  const std::string message = end.chain.empty() ? std::string() : end.chain.front();
  tell("ombrel-update: attempt " + std::to_string(attempt) + " failed (" +
       std::string(events::kind_name(end.failure.kind)) + "); trying again in " +
       tool::format_duration(std::chrono::duration_cast<std::chrono::seconds>(delay)) + "\n");
  [[maybe_unused]] const bool retry_shown =
      show(events::Retry{attempt, static_cast<std::uint64_t>(delay.count()),
                         std::string(events::kind_name(end.failure.kind)), message});
  // A signal during the wait ends the run with 128 plus that signal, keeping the failed attempt's
  // resumable flag.
  if (const auto signal = wait_unless_stopped(delay)) {
    AttemptEnd stopped{.how = AttemptEnd::How::failed,
                       .status = k_signalled + *signal,
                       .failure = {events::FailureKind::interrupted, std::nullopt},
                       .chain = {"stopped before trying again"},
                       .resumable = end.resumable,
                       .closing = "Interrupted before trying again.\n"};
    return give_up(stopped);
  }
  return std::nullopt;
}

std::optional<int> Update::run_delta() {
  std::optional<int> stopped_by;
  // The first callback is called repeatedly during the step and returns false to stop it. The
  // second reports each file the step built to the tracker.
  m_delta = run_delta_stage(
      m_args,
      [&] {
        for (const int signal : m_signals->take()) {
          // value_or keeps the first signal taken, so later signals do not change the exit status.
          stopped_by = stopped_by.value_or(signal);
        }
        // Heartbeats keep flowing while the delta step works, because no attempt is running to
        // drive the view.
        if (const auto beat = m_heartbeats.due(m_tracker, Between::delta_step, Clock::now())) {
          [[maybe_unused]] const bool shown = show(*beat);
        }
        return !stopped_by;
      },
      [&](std::string_view path, std::uint64_t reused, std::uint64_t fetched) {
        m_tracker.on_delta_file(std::string(path), reused, fetched);
      });
  // No signal means the step ran to its end, and the attempts follow.
  if (!stopped_by) {
    return std::nullopt;
  }
  // The step removed its temporary; the part files it finished are the
  // patcher's to install next time.
  const AttemptEnd stopped{.how = AttemptEnd::How::failed,
                           .status = k_signalled + *stopped_by,
                           .failure = {events::FailureKind::interrupted, std::nullopt},
                           .chain = {"stopped before the patcher ran"},
                           .resumable = m_delta.files > 0,
                           .closing = "Interrupted before the patcher ran.\n"};
  return give_up(stopped);
}

// Only a warning: the install is up to date, the part files are litter.
void Update::remove_unused_parts() const {
  // Joins the error chain as "a: b: " and then trims the trailing separator before writing.
  if (const Status removed = delta_client::remove_unused_parts(m_delta); !removed) {
    std::string text = "ombrel-update: warning: ";
    for (const std::string& message : removed.error().chain()) {
      text += message + ": ";
    }
    text.resize(text.size() - 2);
    tell(text + "\n");
  }
}

// Waits out a retry's delay, the heartbeats going on; the signal when one
// asks to stop first.
std::optional<int> Update::wait_unless_stopped(std::chrono::milliseconds delay) {
  // The deadline is fixed once, so time spent writing heartbeats does not stretch the wait.
  const auto until = Clock::now() + delay;
  // A heartbeat goes out at once, so the wait is visible before the first tick.
  [[maybe_unused]] const bool told =
      show(m_heartbeats.beat(m_tracker, Between::retries, Clock::now()));
  for (;;) {
    const auto now = Clock::now();
    if (const auto beat = m_heartbeats.due(m_tracker, Between::retries, now)) {
      [[maybe_unused]] const bool shown = show(*beat);
    }
    // Waits at most one tick at a time, so a due heartbeat appears within 250 ms; 600 ms left
    // gives waits of 250, 250 and 100 ms.
    const auto left =
        std::min(std::chrono::duration_cast<std::chrono::milliseconds>(until - now), k_wait_tick);
    pollfd fd{m_signals->fd(), POLLIN, 0};
    // A negative remaining time, once the deadline has passed between checks, is clamped to 0,
    // because a negative timeout would make poll wait without limit.
    const int ready = ::poll(&fd, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    // Readiness with no signal to take falls through to the deadline check.
    if (ready > 0) {
      if (const std::vector<int> taken = m_signals->take(); !taken.empty()) {
        return taken.front();
      }
    }
    if (Clock::now() >= until) {
      return std::nullopt;
    }
  }
}

int Update::give_up(const AttemptEnd& end) {
  // The chain's first message becomes the error's message and the rest become its causes.
  events::RunError error{.causes = {},
                         .kind = std::string(events::kind_name(end.failure.kind)),
                         .message = end.chain.empty() ? std::string() : end.chain.front(),
                         .path = end.failure.path,
                         .resumable = end.resumable};
  if (end.chain.size() > 1) {
    error.causes.assign(end.chain.begin() + 1, end.chain.end());
  }
  const Stage stage = m_tracker.stage();
  // When the failure named no path and the run stopped mid-download or mid-verify, the tracker's
  // current file is reported instead.
  if (!error.path && (stage == Stage::downloading || stage == Stage::verifying)) {
    error.path = m_tracker.path();
  }
  // The closing text and then the hints go to standard error; the RunError event then goes to the
  // view.
  tell(end.closing);
  relay_to_stderr(hints(end, error, stage, m_args.patcher_arguments));
  [[maybe_unused]] const bool shown = show(error);
  return end.status;
}

// A rejected command line does nothing at all, so asking again with the
// user's options alone is safe; their lines, if any, pass through as is.
int Update::rejected() {
  // A copy, so the member arguments stay as they were.
  UpdateArgs as_typed = m_args;
  // With json_progress set, patcher_argv adds no flag, so only the program and the user's
  // arguments are passed.
  as_typed.json_progress = true;
  as_typed.retries = 0;
  Result<ChildProcess> again = spawn_with_pipes(m_patcher, patcher_argv(as_typed));
  if (!again) {
    tell(render_report(again.error()));
    return k_failed;
  }
  // An event view with a fresh tracker passes the patcher's lines through. No heartbeat clock is
  // given, and the outcome is not retried.
  const std::unique_ptr<View> passed_on = make_event_view(stall_notice_after(m_args));
  RunTracker tracker(Clock::now());
  const AttemptEnd end = run_attempt(as_typed, AttemptOrder::first, std::move(*again), *m_signals,
                                     Watchers{*passed_on, tracker});
  tell(end.closing);
  return end.status;
}

} // namespace

// The start event is written before the signal pipe is installed, and a refused write ends the run
// with the abnormal status.
int supervise(const UpdateArgs& args, const std::filesystem::path& patcher) {
  Update update(args, patcher);
  if (!update.announce()) {
    return update.output_refused();
  }
  Result<SignalPipe> signals = SignalPipe::install();
  if (!signals) {
    tell(render_report(signals.error()));
    return k_failed;
  }
  return update.run(*signals);
}

} // namespace ombrel::update
