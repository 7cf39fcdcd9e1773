"""ombrel-update end to end: the status line on a real terminal, exactly the
patcher's lines anywhere else, stalls, Ctrl-C and failures, against the fault
server on 127.0.0.1."""

import contextlib
import fcntl
import json
import os
import pty
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import termios
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))

from fault_server import FaultServer, Reply, pattern  # noqa: E402
from harness import RUN_TIMEOUT_SECONDS, Outcome, PatcherTest, child_environment, patcher_binary  # noqa: E402
from one_blob import WAIT_SECONDS, OneBlobTest  # noqa: E402
from release import manifest_for, sha256  # noqa: E402

MIB = 1024 * 1024
BIG = pattern(3 * MIB)

RESUMES = "The next run resumes where this one stopped.\n"
ESCAPE = re.compile(rb"\x1b\[[0-9;]*m")
# Colours, and what erases the status line and moves about it.
CONTROL = re.compile(rb"\x1b(\[[0-9;]*[A-Za-z]|[78])")
# The sequences, exactly, with which the status line erases what an earlier
# frame left.
ERASES = re.compile(re.escape(b"\x1b[K\x1b7\x1b[B\x1b[J\x1b8") + b"|" + re.escape(b"\x1b[J"))
UNITS = {"B": 1, "KiB": 1024, "MiB": MIB}


def update_binary() -> str:
    binary = os.environ.get("OMBREL_UPDATE")
    if not binary:
        raise RuntimeError("OMBREL_UPDATE must name the built ombrel-update binary")
    return binary


# The event types the patcher prints; ombrel-update adds others around them.
PATCHER_TYPES = {"message", "verify", "manifest", "file_start", "progress", "file_done", "complete"}


def patcher_part(outcome: Outcome) -> Outcome:
    """The outcome with only the lines the patcher printed on standard
    output: its events, in order, without ombrel-update's own."""
    lines = outcome.stdout.splitlines(keepends=True)
    kept = [line for line in lines if not line.startswith(b"{") or json.loads(line)["type"] in PATCHER_TYPES]
    return Outcome(outcome.status, b"".join(kept), outcome.stderr)


def update_events(stdout: bytes) -> list:
    """ombrel-update's own events, in order."""
    events = [json.loads(line) for line in stdout.splitlines()]
    return [event for event in events if event["type"] not in PATCHER_TYPES]


def frames(screen: bytes) -> list:
    """Every state the screen's last line went through, colour removed."""
    return [CONTROL.sub(b"", frame).decode("utf-8", "replace") for frame in re.split(rb"[\r\n]", screen)]


class UpdateRuns(PatcherTest):
    """Runs ombrel-update with pipes or on a pseudo-terminal of its own."""

    def run_update(self, *arguments, env=None, program=None, stdout_closed=False, closed_fds=()) -> Outcome:
        """With `stdout_closed`, standard output is a pipe whose reading end
        is already closed; the descriptors in `closed_fds` are not open at
        all when it starts."""
        stdout = subprocess.PIPE
        if stdout_closed:
            read_end, stdout = os.pipe()
            os.close(read_end)
        try:
            completed = subprocess.run(
                [program or update_binary(), *arguments], cwd=self.work, env=child_environment(env),
                stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.PIPE,
                preexec_fn=lambda: [os.close(fd) for fd in closed_fds],
                timeout=RUN_TIMEOUT_SECONDS, check=False)
        finally:
            if stdout_closed:
                os.close(stdout)
        return Outcome(completed.returncode, completed.stdout or b"", completed.stderr)

    def start_update(self, *arguments) -> subprocess.Popen:
        process = subprocess.Popen(
            [update_binary(), *arguments], cwd=self.work, env=child_environment(None),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(self.stop, process)
        return process

    def stop(self, process) -> None:
        if process.poll() is None:
            os.kill(process.pid, signal.SIGKILL)
            process.wait(timeout=RUN_TIMEOUT_SECONDS)

    def run_on_terminal(self, *arguments, env=None, columns=100, when=None, then=None):
        """Runs ombrel-update as the session leader of a new pseudo-terminal
        `columns` wide and returns its exit status and every byte it showed.
        Once `when(screen so far)` holds, `then(master)` is called once."""
        master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))

        def take_terminal() -> None:
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        process = subprocess.Popen(
            [update_binary(), *arguments], cwd=self.work,
            env=child_environment({"TERM": "xterm", **(env or {})}),
            stdin=slave, stdout=slave, stderr=slave, start_new_session=True,
            preexec_fn=take_terminal)
        os.close(slave)
        self.addCleanup(self.stop, process)
        screen = bytearray()
        deadline = time.monotonic() + RUN_TIMEOUT_SECONDS
        try:
            while True:
                self.assertLess(time.monotonic(), deadline, "the run did not end")
                if when is not None and when(bytes(screen)):
                    then(master)
                    when = None
                readable, _, _ = select.select([master], [], [], 0.05)
                if not readable:
                    continue
                try:
                    data = os.read(master, 65536)
                except OSError:  # the terminal's last user has gone
                    break
                if not data:
                    break
                screen += data
            return process.wait(timeout=RUN_TIMEOUT_SECONDS), bytes(screen)
        finally:
            os.close(master)

    def processes_left_in_work(self) -> list:
        """Processes still running with the test's directory as their own."""
        left = []
        for entry in Path("/proc").iterdir():
            if entry.name.isdigit():
                try:
                    if os.readlink(entry / "cwd") == str(self.work):
                        left.append(int(entry.name))
                except OSError:
                    pass
        return left


class OneBigFile(UpdateRuns, OneBlobTest):
    CONTENT = BIG

    def arguments(self, *options):
        return ("--patcher", patcher_binary(), "--install-dir", "game", "--server", self.server.base,
                *options)


    def assert_stopped_and_resumable(self):
        """Nothing of the run is left running; the part file stays and the
        next plain patcher run continues it to the exact file."""
        self.assertEqual(self.processes_left_in_work(), [])
        offset = self.part_size()
        self.assertGreater(offset, 0)
        self.assertFalse(self.target.exists())
        self.serve_blob(Reply(body=BIG, ranges=True))
        outcome = self.run_patcher("--install-dir", "game", "--server", self.server.base)
        self.assertEqual(outcome.status, 0, outcome.stderr)
        self.assertIn(f"downloaded {len(BIG)} bytes ({len(BIG) - offset} this run)".encode(), outcome.stdout)
        self.assertEqual(self.ranges_asked()[-1], f"bytes={offset}-")
        self.assertEqual(self.target.read_bytes(), BIG)


class OnATerminal(OneBigFile):
    def test_throttled_download_shows_percent_and_time_left(self):
        self.serve_blob(Reply(body=BIG, rate=MIB))
        status, screen = self.run_on_terminal(*self.arguments())
        self.assertEqual(status, 0, screen)
        shown = frames(screen)
        line = re.compile(r" *(\d+)% .* ([\d.]+) (B|KiB|MiB)/3\.0 MiB +([\d.]+) (B|KiB|MiB)/s  "
                          r"ETA (\d+):(\d\d) +files 0/1  big\.bin +\d+% *$")
        readings = []
        for match in filter(None, map(line.match, shown)):
            done = float(match[2]) * UNITS[match[3]]
            rate = float(match[4]) * UNITS[match[5]]
            readings.append((int(match[1]), done, rate, int(match[6]) * 60 + int(match[7])))
        midway = [reading for reading in readings if 0 < reading[0] < 100]
        self.assertTrue(midway, shown)
        percents = [reading[0] for reading in readings]
        self.assertEqual(percents, sorted(percents))
        for percent, done, rate, left in midway:
            # What the line says of itself adds up, give or take its rounding.
            self.assertAlmostEqual(percent, 100 * done / len(BIG), delta=4, msg=midway)
            self.assertAlmostEqual(left, (len(BIG) - done) / rate, delta=1.5, msg=midway)
        self.assertIn(b"\x1b[1m", screen)
        summary = [frame for frame in shown if frame][-1]
        self.assertRegex(summary, r"^'live' is at version '1\.0\.0': 1 file checked, 1 changed, "
                                  r"3\.0 MiB fetched in \d+:\d\d$")
        self.assertIn("warning: manifest is unsigned", shown)
        self.assertIn(b"\x1b[33mwarning:\x1b[0m manifest is unsigned", screen)
        self.assertIn("updated  big.bin (3.0 MiB)", shown)
        self.assertEqual(self.target.read_bytes(), BIG)

    def test_no_colour_and_a_narrow_terminal(self):
        self.serve_blob(Reply(body=BIG, rate=6 * MIB))
        # NO_COLOR takes colours away; a dumb terminal gets no control
        # sequence at all, and blanks clear the line.
        for env in ({"NO_COLOR": ""}, {"TERM": "dumb"}):
            with self.subTest(env=env):
                status, screen = self.run_on_terminal(*self.arguments(), env=env, columns=30)
                self.assertEqual(status, 0, screen)
                self.assertNotIn(b"\x1b", ERASES.sub(b"", screen) if "NO_COLOR" in env else screen)
                shown = frames(screen)
                self.assertTrue(any(re.fullmatch(r" *\d+% +.*ETA .*", frame) for frame in shown), shown)
                # Frames are the status line and the blanks that clear it; the
                # lines that stay and the summary may wrap like any printed line.
                status_frames = [frame for frame in shown if "%" in frame]
                self.assertTrue(all(len(frame) <= 29 for frame in status_frames), status_frames)
                self.assertEqual(self.target.read_bytes(), BIG)
                self.target.unlink()

    def test_a_hostile_report_reaches_the_screen_with_its_control_characters_visible(self):
        hostile = "/\x1b]0;HIJACKED TITLE\x07\x1b[2J"
        self.server.route("/channels/live.json",
                          Reply(body=json.dumps(manifest_for({hostile: b"x"})).encode()))
        status, screen = self.run_on_terminal(*self.arguments(), env={"NO_COLOR": ""})
        self.assertEqual(status, 1, screen)
        self.assertIn(b"/?]0;HIJACKED TITLE??[2J", screen)
        self.assertNotIn(b"\x1b", ERASES.sub(b"", screen))
        self.assertNotIn(b"\x07", screen)
        # Off a terminal the report is the patcher's, byte for byte.
        plain = self.run_patcher("--install-dir", "game", "--server", self.server.base)
        self.assertIn(hostile.encode(), plain.stderr)
        self.assert_outcome(self.run_update(*self.arguments()), 1, b"", plain.stderr)

    def test_a_stall_is_shown_and_ctrl_c_stops_the_patcher_keeping_the_part_file(self):
        self.serve_blob(Reply(body=BIG, stall_after=MIB + 5000))

        def stalled_on_screen(screen):
            return self.part_size() >= MIB and re.search(
                r" 33% .* stalled \d+:\d\d  files 0/1  big\.bin +33% *$",
                [frame for frame in frames(screen) if frame][-1]) is not None

        status, screen = self.run_on_terminal(
            *self.arguments(), when=stalled_on_screen, then=lambda master: os.write(master, b"\x03"))
        self.assertEqual(status, 128 + signal.SIGINT, screen)
        self.assertTrue(screen.endswith(b"\r\nInterrupted: the patcher was stopped.\r\n"
                                        + RESUMES.replace("\n", "\r\n").encode()), screen[-300:])
        self.assert_stopped_and_resumable()


class OffATerminal(OneBigFile):
    def test_stall_timeout_ends_the_run_and_keeps_the_part_file(self):
        self.serve_blob(Reply(body=BIG, stall_after=MIB + 5000))
        outcome = self.run_update(*self.arguments("--stall-timeout", "2", "--retries", "0"))
        self.assert_outcome(
            outcome, 1, b"warning: manifest is unsigned\ndownload big.bin\n",
            ("ombrel-update: no data has arrived for 1 s; still waiting\n"
             "Error: no data arrived for 2 s, so the patcher was stopped (--stall-timeout 2)\n"
             + RESUMES).encode())
        self.assert_stopped_and_resumable()

    def test_a_stalled_manifest_ends_the_run_too(self):
        self.server.route("/channels/live.json", Reply(body=b"{}" * 100, stall_after=10))
        outcome = self.run_update(*self.arguments("--stall-timeout", "1", "--retries", "0"))
        self.assertEqual(outcome.status, 1)
        self.assertEqual(outcome.stdout, b"")
        self.assertTrue(outcome.stderr.startswith(b"ombrel-update: no data has arrived for 1 s"), outcome.stderr)
        self.assertEqual(self.processes_left_in_work(), [])

    def test_a_manifest_arriving_slowly_is_no_stall(self):
        # Two MB sent over about ten seconds, a piece every twentieth of a
        # second: the patcher prints nothing until it has all of it, yet the
        # link never falls silent for anything like the timeout.
        document = json.dumps(manifest_for({"big.bin": BIG})).encode()
        padded = document + b" " * (2 * MIB - len(document))
        self.server.route("/channels/live.json", Reply(body=padded, rate=2 * MIB // 10))
        self.serve_blob(Reply(body=BIG))
        outcome = self.run_update(*self.arguments("--stall-timeout", "4"))
        self.assertEqual(outcome.status, 0, outcome.stderr)
        self.assertEqual(self.target.read_bytes(), BIG)

    def test_an_interrupt_sent_to_ombrel_update_alone_reaches_the_patcher(self):
        self.serve_blob(Reply(body=BIG, stall_after=MIB + 5000))
        process = self.start_update(*self.arguments())
        self.wait_for_part(MIB, process)
        os.kill(process.pid, signal.SIGINT)
        stdout, stderr = process.communicate(timeout=WAIT_SECONDS)
        self.assertEqual(process.returncode, 128 + signal.SIGINT)
        self.assertEqual(stdout, b"warning: manifest is unsigned\ndownload big.bin\n")
        self.assertEqual(stderr, ("Interrupted: the patcher was stopped.\n" + RESUMES).encode())
        self.assert_stopped_and_resumable()

    def test_the_patcher_is_found_beside_ombrel_update(self):
        self.serve_blob(Reply(body=BIG))
        tools = self.work / "tools"
        tools.mkdir()
        shutil.copy2(update_binary(), tools / "ombrel-update")
        outcome = self.run_update("--install-dir", "game", "--server", self.server.base,
                                  program=str(tools / "ombrel-update"))
        self.assertEqual(outcome.status, 1)
        self.assertEqual(outcome.stderr, (f"Error: run {tools}/ombrel-patcher\n\nCaused by:\n"
                                          "    No such file or directory (os error 2)\n").encode())
        os.symlink(patcher_binary(), tools / "ombrel-patcher")
        outcome = self.run_update("--install-dir", "game", "--server", self.server.base,
                                  program=str(tools / "ombrel-update"))
        self.assertEqual(outcome.status, 0, outcome.stderr)
        self.assertEqual(self.target.read_bytes(), BIG)

    def test_the_built_ombrel_update_finds_the_built_patcher(self):
        self.serve_blob(Reply(body=BIG))
        outcome = self.run_update("--install-dir", "game", "--server", self.server.base)
        self.assertEqual(outcome.status, 0, outcome.stderr)
        self.assertEqual(self.target.read_bytes(), BIG)


def children_of(pid: int) -> list:
    """The processes whose parent is `pid`."""
    children = []
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                status = (entry / "status").read_text()
            except OSError:
                continue
            if re.search(rf"^PPid:\s+{pid}$", status, re.MULTILINE):
                children.append(int(entry.name))
    return children


def running(pid: int) -> bool:
    """Whether `pid` is still a live process; a zombie has ended."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return False
    return stat[stat.rindex(")") + 2] != "Z"


class WhenOmbrelUpdateIsKilled(OneBigFile):
    def test_the_patcher_does_not_outlive_it_and_the_install_is_free_again(self):
        self.server.route("/channels/live.json", Reply(body=b"{}" * 100, stall_after=10))
        process = self.start_update(*self.arguments())
        deadline = time.monotonic() + WAIT_SECONDS
        while not any(request.path == "/channels/live.json" for request in self.server.requests):
            self.assertIsNone(process.poll(), "ombrel-update ended before asking for the manifest")
            self.assertLess(time.monotonic(), deadline, "the manifest was never asked for")
            time.sleep(0.02)
        [patcher] = children_of(process.pid)
        self.addCleanup(self.kill_if_running, patcher)
        os.kill(process.pid, signal.SIGKILL)
        process.wait(timeout=WAIT_SECONDS)
        process.stdout.close()
        process.stderr.close()
        deadline = time.monotonic() + WAIT_SECONDS
        while running(patcher):
            self.assertLess(time.monotonic(), deadline, "the patcher outlived ombrel-update")
            time.sleep(0.02)
        self.server.route("/channels/live.json",
                          Reply(body=json.dumps(manifest_for({"big.bin": BIG})).encode()))
        self.serve_blob(Reply(body=BIG))
        outcome = self.run_patcher("--install-dir", "game", "--server", self.server.base)
        self.assertEqual(outcome.status, 0, outcome.stderr)
        self.assertEqual(self.target.read_bytes(), BIG)

    def kill_if_running(self, pid):
        if running(pid):
            os.kill(pid, signal.SIGKILL)


# A stand-in for the patcher that starts a download, never reads a byte of
# it, and answers SIGTERM as its first argument says.
STUBBORN_PATCHER = """
import os, signal, sys, time
answers = {"ignore": signal.SIG_IGN, "succeed": lambda *_: sys.exit(0), "close and ignore": signal.SIG_IGN}
signal.signal(signal.SIGTERM, answers[sys.argv[1]])
print('{"path":"big.bin","sha256":"ff","size":10,"type":"file_start"}', flush=True)
if sys.argv[1] == "close and ignore":
    os.close(1)
    os.close(2)
time.sleep(600)
"""


class ANewerPatcher(UpdateRuns):
    def test_a_warning_it_does_not_know_is_set_apart_like_the_known_ones(self):
        script = self.work / "patcher"
        script.write_text(f"#!{sys.executable}\n"
                          "print('{\"line\":\"warning: something new\",\"type\":\"message\"}', flush=True)\n")
        script.chmod(0o755)
        status, screen = self.run_on_terminal("--patcher", str(script), "--install-dir", "game",
                                              "--server", "http://127.0.0.1:9")
        self.assertEqual(status, 0, screen)
        self.assertIn(b"\x1b[33mwarning:\x1b[0m something new", screen)


class AStubbornPatcher(UpdateRuns):
    def stubborn_patcher(self, answer):
        script = self.work / f"patcher-{answer.replace(' ', '-')}"
        script.write_text(f"#!{sys.executable}\n" + STUBBORN_PATCHER.replace("sys.argv[1]", repr(answer)))
        script.chmod(0o755)
        return str(script)

    def test_is_stopped_after_a_stall_timeout_and_never_reported_a_success(self):
        stopped = ("ombrel-update: no data has arrived for 1 s; still waiting\n"
                   "Error: no data arrived for 2 s, so the patcher was stopped (--stall-timeout 2)\n")
        killed = "The patcher did not stop within 5 s, so it was killed.\n"
        # A patcher that closed its output is silent too, and no less stoppable.
        for answer, report in (("ignore", stopped + killed + RESUMES), ("succeed", stopped + RESUMES),
                               ("close and ignore", stopped + killed + RESUMES)):
            with self.subTest(answer=answer):
                outcome = self.run_update("--patcher", self.stubborn_patcher(answer), "--stall-timeout", "2",
                                          "--retries", "0", "--install-dir", "game",
                                          "--server", "http://127.0.0.1:9")
                self.assert_outcome(outcome, 1, b"", report.encode())
                self.assertEqual(self.processes_left_in_work(), [])


# A stand-in for the patcher that writes its first argument's many bytes
# of line() to the stream its second argument names, then ends with status 3
# or, for standard output, waits to be stopped.
ENDLESS_LINE_PATCHER = """
import sys, time
sys.path.insert(0, {here!r})
from test_update import line
size, stream = int(sys.argv[1]), sys.argv[2]
getattr(sys, stream).buffer.write(line(size))
getattr(sys, stream).flush()
if stream == "stdout":
    time.sleep(600)
sys.exit(3)
"""


def line(size: int) -> bytes:
    """`size` bytes of every value but a line feed."""
    return pattern(size).replace(b"\n", b" ")


class APatcherWritingWithoutLineFeeds(UpdateRuns):
    def run_with(self, size, stream):
        script = self.work / "patcher"
        body = ENDLESS_LINE_PATCHER.format(here=str(Path(__file__).resolve().parent)).replace(
            "sys.argv[1]", repr(str(size))).replace("sys.argv[2]", repr(stream))
        script.write_text(f"#!{sys.executable}\n" + body)
        script.chmod(0o755)
        return self.run_update("--patcher", str(script), "--install-dir", "game", "--server", "http://127.0.0.1:9")

    def test_an_endless_event_line_stops_the_patcher_with_a_clear_error(self):
        outcome = self.run_with(3 * MIB, "stdout")
        self.assert_outcome(outcome, 1, b"", ("Error: read the patcher's output\n\nCaused by:\n"
                                              "    an event line is longer than 1048576 bytes\n"
                                              + RESUMES).encode())
        self.assertEqual(self.processes_left_in_work(), [])

    def test_a_huge_report_keeps_its_ends_and_says_what_was_cut(self):
        written = line(5 * MIB)
        outcome = self.run_with(len(written), "stderr")
        self.assertEqual((outcome.status, outcome.stdout), (3, b""))
        note = re.search(rb"\n\[ombrel-update: (\d+) bytes of the patcher's standard error left out\]\n",
                         outcome.stderr)
        self.assertIsNotNone(note, outcome.stderr[:200])
        head, tail = outcome.stderr[:note.start()], outcome.stderr[note.end():]
        self.assertTrue(written.startswith(head) and written.endswith(tail), (len(head), len(tail)))
        self.assertGreater(min(len(head), len(tail)), 1000)
        self.assertEqual(len(head) + int(note[1]) + len(tail), len(written))
        self.assertLess(len(outcome.stderr), MIB)


class SameAsThePatcher(UpdateRuns):
    """Without a terminal, ombrel-update is the patcher to whoever reads it:
    the same lines, report, status and install."""

    FILES = {"a.txt": b"already here\n", "data/big.bin": pattern(MIB), "c.bin": b"c" * 5000}

    def setUp(self):
        super().setUp()
        self.server = FaultServer().start()
        self.addCleanup(self.server.stop)
        self.server.route("/channels/live.json",
                          Reply(body=json.dumps(manifest_for(self.FILES, executables=("c.bin",))).encode()))
        for data in self.FILES.values():
            self.server.route("/blobs/" + sha256(data), Reply(body=data, ranges=True))

    def prepare(self, name):
        """An install with one correct file, a part file to resume and a file to prune."""
        root = self.work / name
        (root / "data").mkdir(parents=True)
        (root / "a.txt").write_bytes(self.FILES["a.txt"])
        big = self.FILES["data/big.bin"]
        (root / "data" / f"big.bin.{sha256(big)[:12]}.part").write_bytes(big[:1000])
        (root / "old.txt").write_bytes(b"not listed\n")
        return name

    def both(self, *options):
        plain = self.run_patcher("--install-dir", self.prepare("plain"), "--server", self.server.base, *options)
        update = self.run_update("--patcher", patcher_binary(), "--install-dir", self.prepare("update"),
                                 "--server", self.server.base, *options)
        return plain, update

    def tree(self, name):
        """Every path under the install with its mode and contents; the state
        file without its time."""
        root = self.work / name
        entries = {}
        for path in sorted(root.rglob("*")):
            relative = str(path.relative_to(root))
            if path.is_dir():
                entries[relative] = oct(path.stat().st_mode)
            elif path.name == "state.json":
                state = json.loads(path.read_bytes())
                state.pop("updated_unix")
                entries[relative] = (oct(path.stat().st_mode), state)
            else:
                entries[relative] = (oct(path.stat().st_mode), path.read_bytes())
        return entries

    def test_lines_status_and_install_match_a_plain_run(self):
        for options in ((), ("--json-progress",), ("--prune", "--channel", "live")):
            with self.subTest(options=options), self.installs_removed_after():
                plain, update = self.both(*options)
                self.assertEqual(plain.status, 0, plain.stderr)
                self.assert_same_run(patcher_part(update), plain)
                self.assertIn(b"downloaded 1048576 bytes (1047576 this run)", plain.stdout)
                self.assertEqual(self.tree("update"), self.tree("plain"))
                self.assertIn("a.txt", self.tree("plain"))

    @contextlib.contextmanager
    def installs_removed_after(self):
        """Each sub-case starts from nothing, whatever the last one left."""
        try:
            yield
        finally:
            shutil.rmtree(self.work / "plain", ignore_errors=True)
            shutil.rmtree(self.work / "update", ignore_errors=True)

    def test_standard_streams_closed_at_start_take_nothing_of_the_run(self):
        # The pipes to the patcher must not take standard output's number.
        for closed in ((1,), (0, 1, 2)):
            with self.subTest(closed=closed):
                name = f"closed{len(closed)}"
                update = self.run_update("--patcher", patcher_binary(), "--install-dir", self.prepare(name),
                                         "--server", self.server.base, closed_fds=closed)
                self.assertEqual(update.status, 0, update.stderr)
                self.assertIn("a.txt", self.tree(name))
                self.assertEqual(json.loads((self.work / name / ".ombrel-patch/state.json").read_bytes())["version"],
                                 "1.0.0")

    def test_a_failed_run_gives_the_patchers_report_and_status(self):
        self.server.route("/blobs/" + sha256(self.FILES["c.bin"]), Reply(status=404))
        for options in ((), ("--json-progress",)):
            with self.subTest(options=options), self.installs_removed_after():
                plain, update = self.both(*options)
                self.assertEqual(plain.status, 1)
                self.assertIn(b"Error: ", plain.stderr)
                self.assert_same_run(patcher_part(update), plain)
                self.assertEqual(self.tree("update"), self.tree("plain"))

    def test_a_reader_that_went_away_ends_both_as_an_abnormal_end(self):
        plain = self.run_patcher("--install-dir", self.prepare("plain"), "--server", self.server.base,
                                 stdout_closed=True)
        update = self.run_update("--patcher", patcher_binary(), "--install-dir", self.prepare("update"),
                                 "--server", self.server.base, stdout_closed=True)
        self.assert_outcome(plain, 101, b"", b"failed printing to stdout: Broken pipe (os error 32)\n")
        self.assert_outcome(update, plain.status, plain.stdout, plain.stderr)
        self.assertEqual(self.processes_left_in_work(), [])

    def test_the_patchers_usage_errors_name_ombrel_update(self):
        for arguments in (("--install-dir", "game"), ("--server", "x", "--install-dir", "g", "--prune=yes"),
                          ("--json-progress", "--json-progress")):
            with self.subTest(arguments=arguments):
                update = self.run_update("--patcher", patcher_binary(), *arguments)
                plain = self.run_patcher(*arguments, argv0="ombrel-update")
                self.assertEqual(plain.status, 2)
                self.assert_outcome(patcher_part(update), 2, b"", plain.stderr)


if __name__ == "__main__":
    unittest.main()
