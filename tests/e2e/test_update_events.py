"""ombrel-update's own events and retries end to end: every kind of failure
produced by the real patcher against a real server or file system, runs
completed through retries, and the words a person gets on standard error."""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))

from fault_server import Reply, pattern  # noqa: E402
from harness import RUN_TIMEOUT_SECONDS, Outcome, child_environment, patcher_binary  # noqa: E402
from one_blob import WAIT_SECONDS  # noqa: E402
from release import manifest_for, sha256  # noqa: E402
from test_update import BIG, MIB, OneBigFile, frames, patcher_part, update_binary, update_events  # noqa: E402

# A signed manifest of the shared vectors, and a valid key that did not sign it.
SIGNED = "ok-unknown-members-and-reordering"
STRANGER_KEY = "O2onvM62pC1io6jQKm8Nc2UyFXcd4kOmOsBIoYtZ2ik="
NOBODY = ("setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups")


def signing_vector(name):
    with open(os.path.join(os.environ["OMBREL_TESTDATA_DIR"], "signing-vectors.json"), encoding="utf-8") as file:
        return next(case for case in json.load(file) if case["name"] == name)


def closed_port() -> int:
    """A port on 127.0.0.1 that nothing listens on: connections are refused."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class UpdateEvents(OneBigFile):
    def update(self, *options, server=None, prefix=(), install="game") -> Outcome:
        return self.run_update_as(prefix, "--patcher", patcher_binary(), "--json-progress", "--retry-delay", "0",
                                  "--install-dir", str(install), "--server", server or self.server.base, *options)

    def run_update_as(self, prefix, *arguments) -> Outcome:
        completed = subprocess.run(
            [*prefix, update_binary(), *arguments], cwd=self.work, env=child_environment(None),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            timeout=RUN_TIMEOUT_SECONDS, check=False)
        return Outcome(completed.returncode, completed.stdout, completed.stderr)

    def assert_failed_as(self, outcome, kind, path=None, resumable=False, status=1) -> dict:
        """One "error" event, the last line, of this kind; returns it."""
        events = update_events(outcome.stdout)
        self.assertEqual(outcome.status, status, outcome.stderr)
        self.assertEqual(events[0], {"type": "update_start", "version": 2, "retries": events[0]["retries"]})
        errors = [event for event in events if event["type"] == "error"]
        self.assertEqual(len(errors), 1, events)
        self.assertEqual(events[-1], errors[0])
        error = errors[0]
        self.assertEqual((error["kind"], error.get("path"), error["resumable"]), (kind, path, resumable),
                         outcome.stderr)
        return error

    def attempts(self, outcome) -> list:
        return [event["attempt"] for event in update_events(outcome.stdout) if event["type"] == "attempt"]


class EachFailureHasItsKind(UpdateEvents):
    def test_a_missing_channel_is_not_found_and_named(self):
        outcome = self.update("--channel", "beta")
        error = self.assert_failed_as(outcome, "not_found")
        self.assertEqual(error["message"], f"download {self.server.base}/channels/beta.json")
        self.assertEqual(error["causes"], [f"{self.server.base}/channels/beta.json: status code 404"])
        self.assertEqual(self.attempts(outcome), [1])
        self.assertTrue(outcome.stderr.endswith(b"hint: channel 'beta' not found on the server\n"), outcome.stderr)

    def test_a_missing_blob_is_not_found_without_a_retry(self):
        self.serve_blob(Reply(status=404))
        outcome = self.update()
        self.assert_failed_as(outcome, "not_found", path="big.bin")
        self.assertEqual(self.attempts(outcome), [1])

    def test_a_manifest_signed_by_another_key_is_a_signature_failure(self):
        signed = signing_vector(SIGNED)
        self.server.route("/channels/live.json", Reply(body=signed["document"].encode()))
        outcome = self.update("--trusted-public-key", STRANGER_KEY)
        error = self.assert_failed_as(outcome, "signature")
        self.assertEqual(error["message"], "manifest was signed by an untrusted public key")
        self.assertIn(f"hint: the trusted public key is {STRANGER_KEY}".encode(), outcome.stderr)

    def test_a_command_line_the_patcher_refuses_is_a_usage_failure(self):
        self.assert_failed_as(self.update("--no-such-option"), "usage", status=2)

    def test_pruning_beyond_an_install_is_refused(self):
        self.assert_failed_as(self.update("--prune", install="/"), "refused")

    def test_invalid_json_is_a_manifest_failure(self):
        self.server.route("/channels/live.json", Reply(body=b"{bad"))
        self.assert_failed_as(self.update(), "manifest")

    def test_refused_connections_are_network_failures_tried_again_up_to_the_bound(self):
        outcome = self.update("--retries", "3", server=f"http://127.0.0.1:{closed_port()}")
        self.assert_failed_as(outcome, "network")
        self.assertEqual(self.attempts(outcome), [1, 2, 3])
        retries = [event for event in update_events(outcome.stdout) if event["type"] == "retry"]
        self.assertEqual([(event["attempt"], event["kind"], event["delay_ms"]) for event in retries],
                         [(1, "network", 0), (2, "network", 0)])
        self.assertEqual(outcome.stderr.count(b"trying again"), 2)

    def test_a_server_that_never_gets_further_stops_after_the_bound(self):
        # Range ignored: every attempt starts the file again and ends where
        # the first did, so only the first makes progress.
        self.serve_blob(Reply(body=BIG, cut_after=MIB))
        outcome = self.update("--retries", "2")
        self.assert_failed_as(outcome, "network", path="big.bin", resumable=True)
        self.assertEqual(self.attempts(outcome), [1, 2, 3])
        self.assertTrue(outcome.stderr.endswith(b"hint: run again to resume big.bin\n"), outcome.stderr)

    def test_sigterm_while_waiting_to_try_again_ends_the_run_at_once(self):
        process = self.start_update("--patcher", patcher_binary(), "--json-progress", "--retry-delay", "600",
                                    "--install-dir", "game", "--server", f"http://127.0.0.1:{closed_port()}")
        told = b""
        while b"trying again" not in told:
            line = process.stderr.readline()
            self.assertTrue(line, "ombrel-update ended before it waited to try again")
            told += line
        os.kill(process.pid, signal.SIGTERM)
        stdout, stderr = process.communicate(timeout=WAIT_SECONDS)
        self.assert_failed_as(Outcome(process.returncode, stdout, told + stderr), "interrupted",
                              status=128 + signal.SIGTERM)
        self.assertEqual(self.attempts(Outcome(0, stdout, b"")), [1])

    def test_no_retries_stops_at_the_first_failure(self):
        outcome = self.update("--retries", "0", server=f"http://127.0.0.1:{closed_port()}")
        self.assert_failed_as(outcome, "network")
        self.assertEqual(self.attempts(outcome), [1])

    def test_another_run_holding_the_install_is_locked(self):
        self.serve_blob(Reply(body=BIG, stall_after=MIB))
        holder = self.start_patcher("--install-dir", "game", "--server", self.server.base)
        self.wait_for_part(MIB, holder)
        outcome = self.update()
        self.assert_failed_as(outcome, "locked", path="game")
        self.assertEqual(self.attempts(outcome), [1])
        self.server.release_stalls()
        self.assertEqual(holder.wait(timeout=WAIT_SECONDS), 0)

    def test_sigterm_is_interrupted_and_resumable(self):
        self.serve_blob(Reply(body=BIG, stall_after=MIB + 5000))
        process = self.start_update("--patcher", patcher_binary(), "--json-progress", "--install-dir", "game",
                                    "--server", self.server.base)
        self.wait_for_part(MIB, process)
        os.kill(process.pid, signal.SIGTERM)
        stdout, stderr = process.communicate(timeout=WAIT_SECONDS)
        self.assert_failed_as(Outcome(process.returncode, stdout, stderr), "interrupted", path="big.bin",
                              resumable=True, status=128 + signal.SIGTERM)
        self.assert_stopped_and_resumable()

    def test_a_full_file_system_is_disk_full_and_warned_of_first(self):
        mount_point = Path(tempfile.mkdtemp(dir=self.work))
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", str(mount_point)],
                                 capture_output=True, check=False)
        if mounted.returncode != 0:
            self.skipTest("a small tmpfs cannot be mounted here: " + mounted.stderr.decode())
        self.addCleanup(subprocess.run, ["umount", str(mount_point)], check=False)
        self.serve_blob(Reply(body=BIG))
        install = mount_point / "game"
        outcome = self.update(install=install)
        error = self.assert_failed_as(outcome, "disk_full", path=f"{install}/big.bin.{self.digest[:12]}.part",
                                      resumable=True)
        self.assertTrue(error["causes"][-1].endswith(" (os error 28)"), error)
        self.assertIn(b"warning: 3.0 MiB to download, but only ", outcome.stderr)
        self.assertEqual(self.attempts(outcome), [1])

    def test_an_unwritable_install_is_a_permission_failure_for_an_unprivileged_user(self):
        # The test's own directory is root's; nobody may pass through it but
        # not create in it.
        os.chmod(self.work, 0o755)
        # A clone below a private directory (mktemp -d makes one) keeps the
        # programs themselves from nobody: then there is no run to classify.
        for program in (update_binary(), patcher_binary()):
            if subprocess.run([*NOBODY, "test", "-x", program], check=False).returncode != 0:
                self.skipTest(f"nobody cannot run {program}: the clone lies below a private directory")
        self.serve_blob(Reply(body=BIG))
        outcome = self.update(prefix=NOBODY, install=self.work / "game")
        self.assert_failed_as(outcome, "permission", path=str(self.work / "game"))
        self.assertFalse((self.work / "game").exists())

    def test_resumable_is_whether_a_part_file_remains(self):
        half = len(BIG) // 2
        wrong = bytes(len(BIG))
        # name, what the install holds first, the blob's answer, resumable
        cases = [
            ("a digest mismatch removes the part", None, Reply(body=wrong), False, "corrupt"),
            ("an earlier run's part outlives an answer with no body", BIG[:half], Reply(status=503), True,
             "network"),
            ("a short body leaves its part", None, Reply(body=BIG[:half], ranges=True), True, "corrupt"),
        ]
        for name, left, reply, resumable, kind in cases:
            with self.subTest(name):
                shutil.rmtree(self.game, ignore_errors=True)
                if left is not None:
                    self.game.mkdir()
                    self.part.write_bytes(left)
                self.serve_blob(reply)
                outcome = self.update("--retries", "0")
                error = self.assert_failed_as(outcome, kind, path="big.bin", resumable=resumable)
                self.assertEqual(self.part.exists(), resumable, error)


class TotalsOfAResumedRun(UpdateEvents):
    def test_the_bytes_to_fetch_leave_out_a_part_on_disk_before_any_byte_is_fetched(self):
        half = len(BIG) // 2
        self.game.mkdir()
        self.part.write_bytes(BIG[:half])
        self.serve_blob(Reply(body=BIG, ranges=True))
        outcome = self.update()
        self.assertEqual(outcome.status, 0, outcome.stderr)
        events = [event for event in update_events(outcome.stdout) if event["type"] != "heartbeat"]
        kinds = [event["type"] for event in events]
        # The manifest's total counts the part; the totals right after it
        # and after the resume say what is still to come.
        self.assertEqual(kinds[:5], ["update_start", "attempt", "fetched", "resume", "fetched"], events)
        self.assertEqual(events[2], {"type": "fetched", "done_bytes": 0, "fetched_bytes": 0, "resumed_bytes": 0,
                                     "total_bytes": len(BIG)})
        self.assertEqual(events[4], {"type": "fetched", "done_bytes": half, "fetched_bytes": 0,
                                     "resumed_bytes": half, "total_bytes": len(BIG)})
        self.assertEqual(events[-1], {"type": "fetched", "done_bytes": len(BIG), "fetched_bytes": len(BIG) - half,
                                      "resumed_bytes": half, "total_bytes": len(BIG)})

    def test_a_run_with_nothing_to_do_has_totals_of_zero_at_once(self):
        self.serve_blob(Reply(body=BIG))
        self.assertEqual(self.update().status, 0)
        outcome = self.update()
        self.assertEqual(outcome.status, 0, outcome.stderr)
        totals = [event for event in update_events(outcome.stdout) if event["type"] == "fetched"]
        self.assertEqual(totals, [{"type": "fetched", "done_bytes": 0, "fetched_bytes": 0, "resumed_bytes": 0,
                                   "total_bytes": 0}] * 2)


class RetriesComplete(UpdateEvents):
    def test_a_server_cutting_every_answer_is_beaten_by_retries(self):
        self.serve_blob(Reply(body=BIG, ranges=True, cut_after=MIB + 1000))
        outcome = self.update()
        self.assertEqual(outcome.status, 0, outcome.stderr)
        self.assertEqual(self.target.read_bytes(), BIG)
        events = update_events(outcome.stdout)
        self.assertNotIn("error", [event["type"] for event in events])
        attempts = self.attempts(outcome)
        self.assertEqual(attempts, [1, 2, 3])
        retries = [event for event in events if event["type"] == "retry"]
        self.assertEqual([(event["attempt"], event["kind"]) for event in retries], [(1, "network"), (2, "network")])
        resumes = [event for event in events if event["type"] == "resume"]
        self.assertEqual([(event["path"], event["offset"]) for event in resumes],
                         [("big.bin", MIB + 1000), ("big.bin", 2 * (MIB + 1000))])
        totals = [event for event in events if event["type"] == "fetched"]
        for earlier, later in zip(totals, totals[1:]):
            self.assertLessEqual(earlier["done_bytes"], later["done_bytes"])
            self.assertLessEqual(earlier["total_bytes"], later["total_bytes"])
        self.assertEqual(totals[-1], {"type": "fetched", "done_bytes": len(BIG), "fetched_bytes": len(BIG),
                                      "resumed_bytes": 0, "total_bytes": len(BIG)})
        # Each attempt's own events are there, in order, as the patcher printed them.
        lines = [json.loads(line) for line in patcher_part(outcome).stdout.splitlines()]
        self.assertEqual([event["type"] for event in lines if event["type"] in ("manifest", "complete")],
                         ["manifest", "manifest", "manifest", "complete"])

    def test_a_stop_by_the_stall_timeout_is_told_and_retried(self):
        # Each answer stalls after its first MiB, until the last, which has
        # no more than that to send.
        self.serve_blob(Reply(body=BIG, ranges=True, stall_after=MIB))
        outcome = self.update("--stall-timeout", "2")
        self.assertEqual(outcome.status, 0, outcome.stderr)
        self.assertEqual(self.target.read_bytes(), BIG)
        events = [event for event in update_events(outcome.stdout) if event["type"] in ("stall", "stall_end", "retry")]
        # A loaded machine may add a short stall elsewhere (the patcher's
        # start, the server's pauses): the rule is that stalls pair with their
        # ends and that each retry follows a stall on the held file.
        retries = [index for index, event in enumerate(events) if event["type"] == "retry"]
        self.assertEqual(len(retries), 2, events)
        since = 0
        for index in retries:
            self.assertEqual(events[index]["kind"], "stalled")
            before = events[since:index]
            self.assertEqual([event["type"] for event in before], ["stall", "stall_end"] * (len(before) // 2), events)
            held = [end for stall, end in zip(before[0::2], before[1::2]) if stall["path"] == "big.bin"]
            self.assertTrue(held, events)
            self.assertGreaterEqual(held[-1]["seconds"], 1)
            since = index + 1

    def test_off_a_terminal_stdout_is_each_attempts_lines_and_the_retries_go_to_stderr(self):
        self.serve_blob(Reply(body=BIG, ranges=True, cut_after=2 * MIB))
        outcome = self.run_update("--patcher", patcher_binary(), "--retry-delay", "0", "--install-dir", "game",
                                  "--server", self.server.base)
        self.assertEqual(outcome.status, 0, outcome.stderr)
        self.assertEqual(outcome.stdout,
                         b"warning: manifest is unsigned\ndownload big.bin\n"
                         b"warning: manifest is unsigned\ndownload big.bin\n"
                         + f"downloaded {len(BIG)} bytes ({len(BIG) - 2 * MIB} this run)\n".encode()
                         + b"patched 'live' to version '1.0.0' (1 changed files)\n")
        self.assertIn(b"ombrel-update: attempt 1 failed (network); trying again in 0:00\n", outcome.stderr)


class Heartbeats(UpdateEvents):
    def read_events_until(self, process, seen, done) -> None:
        """Reads ombrel-update's event lines into `seen` until `done(seen)`
        holds; fails if the stream ends first."""
        while not done(seen):
            line = process.stdout.readline()
            self.assertTrue(line, f"ombrel-update ended early; events so far: {seen[-5:]}")
            seen.append(json.loads(line))

    def test_heartbeats_go_on_while_the_server_stalls_and_keep_the_patchers_lines_intact(self):
        self.serve_blob(Reply(body=BIG, stall_after=MIB))
        # The stall timeout only bounds the wait should no heartbeat come.
        process = self.start_update("--patcher", patcher_binary(), "--json-progress", "--stall-timeout", "60",
                                    "--retries", "0", "--install-dir", "game", "--server", self.server.base)
        seen = []
        self.read_events_until(process, seen, lambda events: any(
            event["type"] == "progress" and event["file_downloaded"] == MIB for event in events))
        stalled_from = len(seen)
        # No byte can come before the stall is released: every heartbeat
        # read meanwhile was written during it.
        self.read_events_until(process, seen, lambda events: sum(
            event["type"] == "heartbeat" for event in events[stalled_from:]) >= 3)
        self.server.release_stalls()
        rest, stderr = process.communicate(timeout=RUN_TIMEOUT_SECONDS)
        self.assertEqual(process.returncode, 0, stderr)
        self.assertEqual(self.target.read_bytes(), BIG)

        during = seen[stalled_from:]
        self.assertNotIn("progress", [event["type"] for event in during])
        beats = [event for event in during if event["type"] == "heartbeat"]
        for beat in beats:
            self.assertEqual(set(beat), {"type", "stage", "idle_ms", "done_bytes", "fetched_bytes", "total_bytes"})
            self.assertEqual((beat["stage"], beat["done_bytes"], beat["fetched_bytes"], beat["total_bytes"]),
                             ("downloading", MIB, MIB, len(BIG)), beat)
        idle = [beat["idle_ms"] for beat in beats]
        self.assertEqual(idle, sorted(set(idle)), beats)
        # A period of one second: three beats span at least two.
        self.assertGreaterEqual(idle[-1] - idle[0], 2000, beats)

        # The patcher's own lines are untouched, whole and in order.
        stream = b"".join(json.dumps(event).encode() + b"\n" for event in seen) + rest
        plain = self.run_patcher("--json-progress", "--install-dir", "again", "--server", self.server.base)
        self.assertEqual(plain.status, 0, plain.stderr)
        patcher_lines = [json.loads(line) for line in patcher_part(Outcome(0, stream, b"")).stdout.splitlines()]
        self.assertEqual([event for event in patcher_lines if event["type"] != "progress"],
                         [json.loads(line) for line in plain.stdout.splitlines()
                          if json.loads(line)["type"] != "progress"])

    def test_heartbeats_go_on_while_waiting_to_try_again(self):
        # Three seconds between the attempts: a wait of three periods.
        outcome = self.run_update_as((), "--patcher", patcher_binary(), "--json-progress", "--retries", "2",
                                     "--retry-delay", "3", "--install-dir", "game",
                                     "--server", f"http://127.0.0.1:{closed_port()}")
        self.assert_failed_as(outcome, "network")
        events = update_events(outcome.stdout)
        kinds = [event["type"] for event in events]
        waiting = events[kinds.index("retry") + 1:kinds.index("attempt", kinds.index("retry"))]
        self.assertTrue(waiting, events)
        self.assertEqual({(event["type"], event["stage"]) for event in waiting}, {("heartbeat", "retry_wait")})


class OnATerminal(UpdateEvents):
    def test_a_resume_is_announced_and_its_bytes_counted_as_reused(self):
        half = len(BIG) // 2
        self.game.mkdir()
        self.part.write_bytes(BIG[:half])
        self.serve_blob(Reply(body=BIG, ranges=True))
        status, screen = self.run_on_terminal(*self.arguments(), env={"NO_COLOR": "1"})
        self.assertEqual(status, 0, screen)
        self.assertIn(b"resuming big.bin at 1.5 MiB\r\n", screen)
        self.assertIn(b"1 changed, 1.5 MiB fetched, 1.5 MiB reused in ", screen)
        self.assertEqual(self.target.read_bytes(), BIG)

    def test_percent_and_file_counts_go_on_from_the_first_attempt(self):
        small = pattern(MIB)
        self.server.route("/channels/live.json",
                          Reply(body=json.dumps(manifest_for({"a.bin": small, "big.bin": BIG})).encode()))
        self.server.route("/blobs/" + sha256(small), Reply(body=small))
        self.serve_blob(Reply(body=BIG, ranges=True, cut_after=MIB + 1000))
        status, screen = self.run_on_terminal(*self.arguments("--retry-delay", "0"), env={"NO_COLOR": "1"})
        self.assertEqual(status, 0, screen)
        self.assertEqual(screen.count(b"trying again"), 2, screen)
        line = re.compile(r" *(\d+)% .*  files (\d+)/(\d+) ")
        readings = [(int(match[1]), int(match[2]), int(match[3])) for match in filter(None, map(line.match, frames(screen)))]
        # Attempt 1 ends past half the 4 MiB with a.bin in place; a new base
        # would start attempt 2 at a third of big.bin's 3 MiB with no file done.
        self.assertTrue(any(percent >= 50 for percent, _, _ in readings), readings)
        self.assertEqual(readings, sorted(readings))
        self.assertEqual({total for _, _, total in readings}, {2})
        self.assertEqual(self.target.read_bytes(), BIG)

    def test_error_is_coloured_like_warnings_with_the_next_step_below(self):
        status, screen = self.run_on_terminal(*self.arguments("--channel", "beta"))
        self.assertEqual(status, 1, screen)
        self.assertIn(b"\x1b[31mError:\x1b[0m download " + self.server.base.encode() + b"/channels/beta.json", screen)
        self.assertIn(b"hint: channel 'beta' not found on the server", screen)

if __name__ == "__main__":
    unittest.main()
