"""What survives a run that is cut down: a killed process, a dropped
connection, a full disk, a reader that went away. Each time the next run
resumes from the part file and ends with the exact file. A second run on a
busy install stops before touching it."""

import json
import os
import select
import signal
import subprocess
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))

from fault_server import FaultServer, Reply, pattern  # noqa: E402
from harness import PatcherTest, error_report  # noqa: E402
from one_blob import OneBlobTest  # noqa: E402
from release import manifest_for, sha256  # noqa: E402

MIB = 1024 * 1024
READ = 131072
LARGE = pattern(8 * MIB)
UNSIGNED = "warning: manifest is unsigned"
WAIT_SECONDS = 30


def stdout_lines(*lines):
    """Standard output of a text-mode run of an unsigned release, up to `lines`."""
    return "".join(line + "\n" for line in [UNSIGNED, *lines]).encode()


class InterruptedDownload(OneBlobTest):
    """big.bin of 8 MiB; each test chooses how its blob is answered."""

    CONTENT = LARGE

    def arguments(self, *options):
        return ("--install-dir", "game", "--server", self.server.base, *options)

    def part_size(self):
        try:
            return self.part.stat().st_size
        except FileNotFoundError:
            return 0

    def wait_for_part(self, size, process):
        deadline = time.monotonic() + WAIT_SECONDS
        while self.part_size() < size:
            self.assertIsNone(process.poll(), "the patcher ended before its part file grew")
            self.assertLess(time.monotonic(), deadline, f"part file stayed at {self.part_size()} bytes")
            time.sleep(0.02)

    def assert_resumed_from(self, offset):
        """The next run asks for the rest from `offset` and installs the exact file."""
        self.serve_blob(Reply(body=LARGE, ranges=True))
        outcome = self.run_patcher(*self.arguments())
        self.assert_outcome(outcome, 0, stdout_lines(
            "download big.bin", f"downloaded {len(LARGE)} bytes ({len(LARGE) - offset} this run)",
            "patched 'live' to version '1.0.0' (1 changed files)"), b"")
        self.assertEqual(self.ranges_asked()[-1], f"bytes={offset}-")
        self.assertEqual(self.target.read_bytes(), LARGE)
        self.assertFalse(self.part.exists())


class Killed(InterruptedDownload):
    def test_a_killed_run_is_resumed_from_its_part_file(self):
        # The answer stalls with a few bytes short of a whole read, so the
        # part file holds exactly the whole reads when the kill lands.
        self.serve_blob(Reply(body=LARGE, stall_after=3 * MIB + 5000))
        process = self.start_patcher(*self.arguments())
        self.wait_for_part(3 * MIB, process)
        os.kill(process.pid, signal.SIGKILL)
        self.assertEqual(process.wait(timeout=WAIT_SECONDS), -signal.SIGKILL)
        self.assertEqual(self.part_size(), 3 * MIB)
        self.assertFalse(self.target.exists())
        self.assert_resumed_from(3 * MIB)


class ConnectionDropped(InterruptedDownload):
    def test_every_byte_before_the_drop_is_kept_and_resumed_from(self):
        cut = 3 * MIB + 12345
        self.serve_blob(Reply(body=LARGE, cut_after=cut))
        outcome = self.run_patcher(*self.arguments())
        self.assert_outcome(outcome, 1, stdout_lines("download big.bin"), error_report(
            "download " + self.blob_address,
            f"{self.blob_address}: Transferred a partial file: "
            f"transfer closed with {len(LARGE) - cut} bytes remaining to read").encode())
        self.assertEqual(self.part.read_bytes(), LARGE[:cut])
        self.assert_resumed_from(cut)


class ReaderGone(InterruptedDownload):
    def test_a_closed_reader_ends_the_run_with_status_101(self):
        self.serve_blob(Reply(body=LARGE))
        for options in [(), ("--json-progress",)]:
            with self.subTest(options=options):
                outcome = self.run_patcher(*self.arguments(*options), stdout_closed=True)
                self.assertEqual(outcome.status, 101)
                self.assertTrue(outcome.stderr.startswith(b"failed printing to stdout"), outcome.stderr)
                self.assertEqual(self.listing(), ["game"])

    def read_until_progress(self, process, file_downloaded):
        """Reads events until the "progress" event that reports `file_downloaded`."""
        deadline = time.monotonic() + WAIT_SECONDS
        pending = b""
        while True:
            remaining = deadline - time.monotonic()
            self.assertGreater(remaining, 0, "no progress event for the bytes on disk")
            if select.select([process.stdout], [], [], remaining)[0]:
                chunk = os.read(process.stdout.fileno(), 65536)
                self.assertNotEqual(chunk, b"", "standard output ended early")
                pending += chunk
                *lines, pending = pending.split(b"\n")
                for line in lines:
                    event = json.loads(line)
                    if event["type"] == "progress" and event["file_downloaded"] == file_downloaded:
                        return

    def test_a_reader_that_leaves_mid_download_leaves_a_resumable_part(self):
        self.serve_blob(Reply(body=LARGE, stall_after=MIB + 5000))
        process = self.start_patcher(*self.arguments("--json-progress"), stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.read_until_progress(process, MIB)
        process.stdout.close()
        self.server.release_stalls()
        self.assertEqual(process.wait(timeout=WAIT_SECONDS), 101)
        self.assertTrue(process.stderr.read().startswith(b"failed printing to stdout"))
        process.stderr.close()
        # The read that could not be reported was written first.
        self.assertEqual(self.part_size(), MIB + READ)
        self.assertFalse((self.game / ".ombrel-patch").exists())
        self.assert_resumed_from(MIB + READ)


class FullDisk(InterruptedDownload):
    def setUp(self):
        super().setUp()
        self.game.mkdir()
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", str(self.game)],
                                 capture_output=True, timeout=WAIT_SECONDS)
        if mounted.returncode != 0:
            self.skipTest("cannot mount a small tmpfs here (needs root and mount permission): "
                          + mounted.stderr.decode(errors="replace").strip())
        self.addCleanup(subprocess.run, ["umount", str(self.game)], check=True, timeout=WAIT_SECONDS)

    def test_a_full_disk_fails_the_write_and_the_download_resumes_later(self):
        self.target.write_bytes(b"installed before")
        self.serve_blob(Reply(body=LARGE))
        outcome = self.run_patcher(*self.arguments())
        shown_part = f"game/big.bin.{self.digest[:12]}.part"
        self.assert_outcome(outcome, 1, stdout_lines("download big.bin"), error_report(
            "write " + shown_part, "No space left on device (os error 28)").encode())
        self.assertEqual(self.target.read_bytes(), b"installed before")
        kept = self.part_size()
        self.assertGreater(kept, 0)
        self.assertEqual(self.part.read_bytes(), LARGE[:kept])

        subprocess.run(["mount", "-o", "remount,size=32m", str(self.game)], check=True, timeout=WAIT_SECONDS)
        self.assert_resumed_from(kept)


class SecondRunAtOnce(InterruptedDownload):
    def test_a_second_run_on_a_busy_install_fails_at_once_and_touches_nothing(self):
        self.serve_blob(Reply(body=LARGE))
        self.server.route("/channels/live.json", Reply(
            body=json.dumps(manifest_for({"big.bin": LARGE})).encode(), stall_after=0))
        first = self.start_patcher(*self.arguments())
        deadline = time.monotonic() + WAIT_SECONDS
        while not self.server.requests:
            self.assertIsNone(first.poll(), "the first run ended before asking for the manifest")
            self.assertLess(time.monotonic(), deadline, "the first run never asked for the manifest")
            time.sleep(0.02)
        before = self.listing()

        second = self.start_patcher(*self.arguments(), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            stdout, stderr = second.communicate(timeout=WAIT_SECONDS)
        except subprocess.TimeoutExpired:
            self.fail("the second run waited instead of failing at once")
        self.assertEqual((second.returncode, stdout, stderr), (1, b"", error_report(
            "another ombrel-patcher run is already patching game").encode()))
        self.assertEqual(len(self.server.requests), 1)
        self.assertEqual(self.listing(), before)

        self.server.release_stalls()
        self.assertEqual(first.wait(timeout=WAIT_SECONDS), 0)
        self.assertEqual(self.target.read_bytes(), LARGE)


if __name__ == "__main__":
    unittest.main()
