"""Runs the built ombrel-patcher end to end, each test in a directory of its own.

The binary comes from the environment variable OMBREL_PATCHER (CTest sets it).
Every run captures the exit status, standard output and standard error as
bytes, so tests can pin the exact text users see.
"""

import contextlib
import ctypes
import json
import os
import resource
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest
from dataclasses import dataclass
from pathlib import Path
from typing import Mapping, Optional, Sequence, Union

Text = Union[str, bytes]

# Generous: the patcher never waits on anything but its own servers.
RUN_TIMEOUT_SECONDS = 60
# The most one read of a body hands over, and so the largest step between
# two "progress" events of one file.
LARGEST_READ = 131072

# Exchanges the names argv[1] and argv[2] in the working directory,
# atomically and without pause, until killed or a minute has passed.
NAME_SWAPPER = """
import ctypes, sys, time
libc = ctypes.CDLL(None, use_errno=True)
AT_FDCWD, RENAME_EXCHANGE = -100, 2
first, second = (name.encode() for name in sys.argv[1:3])
deadline = time.monotonic() + 60
print("swapping", flush=True)
while time.monotonic() < deadline:
    libc.renameat2(AT_FDCWD, first, AT_FDCWD, second, RENAME_EXCHANGE)
"""


class OpenGate:
    """Holds every open of one file (the inode `path` names now) by another
    process until the test lets it go, through fanotify's permission events:
    the opener waits inside open(2), its path already resolved, so the test
    acts at a known point. Needs CAP_SYS_ADMIN: without it the constructor
    raises OSError."""

    FAN_CLASS_CONTENT, FAN_CLOEXEC, FAN_MARK_ADD, FAN_OPEN_PERM, FAN_ALLOW = 0x4, 0x1, 0x1, 0x10000, 0x1
    EVENT = struct.Struct("IBBHQii")

    def __init__(self, path):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.fanotify_init(self.FAN_CLASS_CONTENT | self.FAN_CLOEXEC, os.O_RDONLY)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "fanotify_init")
        marked = self.libc.fanotify_mark(self.fd, self.FAN_MARK_ADD, ctypes.c_uint64(self.FAN_OPEN_PERM),
                                         -100, os.fsencode(path))
        if marked != 0:
            os.close(self.fd)
            raise OSError(ctypes.get_errno(), "fanotify_mark")

    def wait_for_open(self, pid, timeout=RUN_TIMEOUT_SECONDS):
        """Waits until process `pid` opens the file and returns the held open,
        or None when it did not within `timeout` (another process's open is
        let through)."""
        deadline = time.monotonic() + timeout
        while (remaining := deadline - time.monotonic()) > 0:
            if not select.select([self.fd], [], [], remaining)[0]:
                break
            _length, _version, _reserved, _size, _mask, fd, opener = self.EVENT.unpack(
                os.read(self.fd, self.EVENT.size))
            if opener == pid:
                return fd
            self.allow(fd)
        return None

    def allow(self, held):
        os.write(self.fd, struct.pack("iI", held, self.FAN_ALLOW))
        os.close(held)

    def close(self):
        """Every open still held goes on."""
        os.close(self.fd)


@dataclass
class Outcome:
    status: int
    stdout: bytes
    stderr: bytes


def patcher_binary() -> str:
    binary = os.environ.get("OMBREL_PATCHER")
    if not binary:
        raise RuntimeError("OMBREL_PATCHER must name the built ombrel-patcher binary")
    return binary


class PatcherTest(unittest.TestCase):
    """A test with its own temporary directory, `self.work`: removed when the
    test passes, kept (and its path printed) when it fails."""

    def setUp(self) -> None:
        self.work = Path(tempfile.mkdtemp(prefix="ombrel-e2e-"))

    def run(self, result=None):
        result = result if result is not None else self.defaultTestResult()
        problems_before = len(result.failures) + len(result.errors)
        outcome = super().run(result)
        work = getattr(self, "work", None)
        if work is not None:
            if len(result.failures) + len(result.errors) > problems_before:
                print(f"\nkept the directory of {self.id()}: {work}")
                fault_server = sys.modules.get("fault_server")
                if fault_server is not None:
                    print(f"fault server seed {fault_server.SEED} (FAULT_SERVER_SEED={fault_server.SEED} repeats it)")
            else:
                shutil.rmtree(work, ignore_errors=True)
        return outcome

    def run_patcher(
        self,
        *arguments: Text,
        env: Optional[Mapping[str, Text]] = None,
        argv0: Optional[Text] = None,
        umask: Optional[int] = None,
        stdout_closed: bool = False,
        address_space: Optional[int] = None,
        closed_fds: Sequence[int] = (),
        open_files: Optional[int] = None,
        open_files_hard: Optional[int] = None,
    ) -> Outcome:
        """Runs the patcher in `self.work` with `arguments` after the program
        path, in the environment of child_environment(). With `stdout_closed`,
        standard output is a pipe whose reading end is already closed;
        `address_space` limits the process's memory to that many bytes; the
        descriptors in `closed_fds` are not open at all when it starts;
        `open_files` sets the soft limit of open files, the hard one stays;
        `open_files_hard` sets both to that value, so the run cannot lift it."""
        binary = patcher_binary()
        stdout_target = subprocess.PIPE
        read_end = write_end = None
        if stdout_closed:
            read_end, write_end = os.pipe()
            os.close(read_end)
            stdout_target = write_end

        def prepare_child() -> None:
            if umask is not None:
                os.umask(umask)
            if address_space is not None:
                resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))
            for fd in closed_fds:
                os.close(fd)
            if open_files is not None:
                hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
                resource.setrlimit(resource.RLIMIT_NOFILE, (open_files, hard))
            if open_files_hard is not None:
                resource.setrlimit(resource.RLIMIT_NOFILE, (open_files_hard, open_files_hard))

        try:
            completed = subprocess.run(
                [argv0 if argv0 is not None else binary, *arguments],
                executable=binary,
                cwd=self.work,
                env=child_environment(env),
                stdin=subprocess.DEVNULL,
                stdout=stdout_target,
                stderr=subprocess.PIPE,
                preexec_fn=prepare_child,
                timeout=RUN_TIMEOUT_SECONDS,
                check=False,
            )
        finally:
            if write_end is not None:
                os.close(write_end)
        return Outcome(completed.returncode, completed.stdout or b"", completed.stderr)

    def start_patcher(self, *arguments: Text, env: Optional[Mapping[str, Text]] = None,
                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) -> subprocess.Popen:
        """Starts the patcher like run_patcher but does not wait for it; its
        output goes where `stdout` and `stderr` say. Should it still run when
        the test ends, it is killed by its pid."""
        binary = patcher_binary()
        process = subprocess.Popen(
            [binary, *arguments],
            cwd=self.work,
            env=child_environment(env),
            stdin=subprocess.DEVNULL,
            stdout=stdout,
            stderr=stderr,
        )

        def stop() -> None:
            if process.poll() is None:
                os.kill(process.pid, signal.SIGKILL)
                process.wait(timeout=RUN_TIMEOUT_SECONDS)

        self.addCleanup(stop)
        return process

    @contextlib.contextmanager
    def names_swapping(self, directory: Path, first: str, second: str):
        """Runs the block while another process exchanges the names `first`
        and `second` in `directory` without pause; that process is stopped by
        its pid when the block ends."""
        swapper = subprocess.Popen([sys.executable, "-c", NAME_SWAPPER, first, second], cwd=directory,
                                   stdout=subprocess.PIPE)
        try:
            self.assertEqual(swapper.stdout.readline(), b"swapping\n")
            yield
        finally:
            swapper.kill()
            swapper.wait(timeout=RUN_TIMEOUT_SECONDS)
            swapper.stdout.close()

    def assert_outcome(self, outcome: Outcome, status: int, stdout: bytes, stderr: bytes) -> None:
        self.assertEqual(
            (outcome.status, outcome.stdout.decode("utf-8", "replace"), outcome.stderr.decode("utf-8", "replace")),
            (status, stdout.decode("utf-8", "replace"), stderr.decode("utf-8", "replace")),
        )
        # The decoded comparison reads well on failure; this one is exact.
        self.assertEqual((outcome.stdout, outcome.stderr), (stdout, stderr))

    def assert_same_run(self, outcome: Outcome, expected: Outcome) -> None:
        """`outcome` tells what `expected` tells: the same status, standard
        error and lines, except that "progress" events, which follow the
        reads and so the timing, need only follow their rule and end each
        file where the other run ends it."""
        self.assertEqual((outcome.status, outcome.stderr), (expected.status, expected.stderr))
        self.assertEqual(self.steady_lines(outcome.stdout), self.steady_lines(expected.stdout))

    def steady_lines(self, stdout: bytes) -> list:
        """The lines of a run's output that do not depend on read sizes: every
        line but "progress" events, with each file's last "progress" event
        kept in place of its run of them. Checks the events it drops."""
        lines = stdout.decode("utf-8", "replace").splitlines()
        if not lines or not lines[0].startswith("{"):
            return lines
        kept, current = [], None
        previous: Optional[dict] = None
        last_progress_line = None
        for line in lines:
            event = json.loads(line)
            if event["type"] == "file_start":
                current, previous = event, None
            if event["type"] == "progress":
                self.assert_progress_step(current, previous, event)
                previous, last_progress_line = event, line
                continue
            if last_progress_line is not None:
                kept.append(last_progress_line)
                last_progress_line = None
            kept.append(line)
        return kept

    def assert_progress_step(self, file_start: Optional[dict], previous: Optional[dict], event: dict) -> None:
        """A "progress" event belongs to the file last started and grows its
        count by one read; the first may carry what an earlier run left."""
        self.assertIsNotNone(file_start, event)
        self.assertEqual((event["path"], event["file_size"]), (file_start["path"], file_start["size"]))
        self.assertLessEqual(event["file_downloaded"], event["file_size"], event)
        if previous is not None:
            step = event["file_downloaded"] - previous["file_downloaded"]
            self.assertTrue(1 <= step <= LARGEST_READ, (previous, event))
            self.assertEqual(event["total_downloaded"] - previous["total_downloaded"], step, (previous, event))

    def assert_usage_error(self, outcome: Outcome, stderr: Text) -> None:
        """Status 2, the parser's exact report, and nothing on standard output."""
        self.assert_outcome(outcome, 2, b"", as_bytes(stderr))

    def assert_error_report(self, outcome: Outcome, report: Text) -> None:
        """Status 1 and exactly this report on standard error."""
        self.assertEqual(outcome.status, 1, outcome.stderr.decode("utf-8", "replace"))
        self.assertEqual(outcome.stderr.decode("utf-8", "replace"), as_bytes(report).decode("utf-8", "replace"))
        self.assertEqual(outcome.stderr, as_bytes(report))

    def listing(self) -> list:
        """Every path under `self.work`, relative and sorted."""
        return sorted(str(path.relative_to(self.work)) for path in self.work.rglob("*"))


def child_environment(env: Optional[Mapping[str, Text]]) -> dict:
    """Only PATH and `env`, so a variable set on the machine running the tests
    never leaks in."""
    environment: dict = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
    environment.update(env or {})
    return environment


def error_report(*chain: str) -> str:
    """The report that a run error with this chain (outermost first) prints:
    one cause indented by four blanks, several numbered from "    0: "."""
    outermost, *causes = chain
    report = "Error: " + outermost
    if causes:
        report += "\n\nCaused by:"
    for position, cause in enumerate(causes):
        prefix = "    " if len(causes) == 1 else f"{position:>5}: "
        report += "\n" + prefix + cause.replace("\n", "\n" + " " * len(prefix))
    return report + "\n"


def as_bytes(text: Text) -> bytes:
    return text if isinstance(text, bytes) else text.encode("utf-8")
