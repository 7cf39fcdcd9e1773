"""What survives a run that is cut down: a killed process, a dropped
connection, a full disk, a reader that went away. Each time the next run
resumes from the part file and ends with the exact file. A second run on a
busy install stops before touching it."""

import json
import os
import random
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
from one_blob import WAIT_SECONDS, OneBlobTest  # noqa: E402
from release import manifest_for, sha256  # noqa: E402

MIB = 1024 * 1024
READ = 131072
LARGE = pattern(8 * MIB)
UNSIGNED = "warning: manifest is unsigned"


class ProgressReader:
    """Reads a --json-progress run's standard output as it comes."""

    def __init__(self, test, process):
        self.test = test
        self.process = process
        self.pending = b""
        self.downloaded = []  # file_downloaded of every "progress" event so far

    def until_progress(self, file_downloaded):
        """Reads events until the "progress" event that reports `file_downloaded`."""
        deadline = time.monotonic() + WAIT_SECONDS
        while not self.downloaded or self.downloaded[-1] != file_downloaded:
            remaining = deadline - time.monotonic()
            self.test.assertGreater(remaining, 0, f"no progress event for {file_downloaded} bytes: {self.downloaded}")
            if select.select([self.process.stdout], [], [], remaining)[0]:
                chunk = os.read(self.process.stdout.fileno(), 65536)
                self.test.assertNotEqual(chunk, b"", "standard output ended early")
                self.pending += chunk
                *lines, self.pending = self.pending.split(b"\n")
                for line in lines:
                    event = json.loads(line)
                    if event["type"] == "progress":
                        self.downloaded.append(event["file_downloaded"])
                        self.test.assertLessEqual(event["file_downloaded"], file_downloaded, self.downloaded)


def stdout_lines(*lines):
    """Standard output of a text-mode run of an unsigned release, up to `lines`."""
    return "".join(line + "\n" for line in [UNSIGNED, *lines]).encode()


class InterruptedDownload(OneBlobTest):
    """big.bin of 8 MiB; each test chooses how its blob is answered."""

    CONTENT = LARGE

    def arguments(self, *options):
        return ("--install-dir", "game", "--server", self.server.base, *options)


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
        # The answer stalls part-way through what would be a whole read: every
        # byte that arrived is on disk when the kill lands.
        stalled_at = 3 * MIB + 5000
        self.serve_blob(Reply(body=LARGE, stall_after=stalled_at))
        process = self.start_patcher(*self.arguments())
        self.wait_for_part(stalled_at, process)
        os.kill(process.pid, signal.SIGKILL)
        self.assertEqual(process.wait(timeout=WAIT_SECONDS), -signal.SIGKILL)
        self.assertEqual(self.part_size(), stalled_at)
        self.assertFalse(self.target.exists())
        self.assert_resumed_from(stalled_at)


class KilledAnywhere(PatcherTest):
    """An install of version 1 updated to version 2 by runs killed at moments
    spread over the whole update (downloads, checks, renames, pruning, the
    state file), each run going on from what the last one left."""

    OLD = {"same.bin": pattern(1000), "grows.bin": pattern(5000), "bin/tool": b"#!/bin/sh\n",
           "gone.bin": pattern(7000), "empty.bin": b""}
    NEW = {"same.bin": pattern(1000), "grows.bin": pattern(400000), "bin/tool": b"#!/bin/sh\necho 2\n",
           "data/a.pak": pattern(300000)[::-1], "data/b.pak": pattern(131073), "empty.bin": b"x" * 3}

    def serve(self, files, version):
        manifest = manifest_for(files, version=version, executables=("bin/tool",))
        self.server.route("/channels/live.json", Reply(body=json.dumps(manifest).encode()))
        for data in files.values():
            # Slow enough that most kills land in the middle of something.
            self.server.route("/blobs/" + sha256(data), Reply(body=data, ranges=True, rate=1500000))

    def assert_nothing_torn(self, game):
        for name in sorted(set(self.OLD) | set(self.NEW)):
            target = game / name
            allowed = {self.OLD.get(name), self.NEW.get(name)} - {None}
            if target.exists():
                self.assertIn(target.read_bytes(), allowed, name)
            elif name in self.OLD and name in self.NEW:
                # Only between removing the old file and renaming the new one
                # into its place: the checked part file is whole.
                part = game / f"{name}.{sha256(self.NEW[name])[:12]}.part"
                self.assertEqual(part.read_bytes(), self.NEW[name], name)
        for part in game.rglob("*.part"):
            name = str(part.relative_to(game)).rsplit(".", 2)[0]
            self.assertTrue(self.NEW[name].startswith(part.read_bytes()), part)
        state = game / ".ombrel-patch/state.json"
        if state.exists():
            self.assertIn(json.loads(state.read_bytes())["version"], ("1.0.0", "2.0.0"))

    def test_every_kill_leaves_old_or_new_files_and_the_update_completes(self):
        self.server = FaultServer().start()
        self.addCleanup(self.server.stop)
        game = self.work / "game"
        arguments = ("--install-dir", "game", "--server", self.server.base, "--prune")
        self.serve(self.OLD, "1.0.0")
        self.assertEqual(self.run_patcher(*arguments).status, 0)

        self.serve(self.NEW, "2.0.0")
        delays = random.Random(7)
        for _ in range(40):
            process = self.start_patcher(*arguments)
            try:
                status = process.wait(timeout=delays.uniform(0.0, 0.25))
            except subprocess.TimeoutExpired:
                os.kill(process.pid, signal.SIGKILL)
                status = process.wait(timeout=WAIT_SECONDS)
            self.assertIn(status, (0, -signal.SIGKILL))
            self.assert_nothing_torn(game)
            if status == 0:
                break

        self.assertEqual(self.run_patcher(*arguments).status, 0)
        self.assertEqual({str(p.relative_to(game)): p.read_bytes() for p in game.rglob("*") if p.is_file()
                          and ".ombrel-patch" not in p.parts}, self.NEW)
        self.assertEqual(os.stat(game / "bin/tool").st_mode & 0o111, 0o111)
        self.assertEqual(os.stat(game / "data/a.pak").st_mode & 0o111, 0)
        self.assertEqual(json.loads((game / ".ombrel-patch/state.json").read_bytes())["version"], "2.0.0")


class SlowLink(OneBlobTest):
    """big.bin of 300000 bytes, whose blob arrives in pieces the test lets go."""

    CONTENT = pattern(300000)

    def start_run(self):
        process = self.start_patcher("--install-dir", "game", "--server", self.server.base, "--json-progress",
                                     stdout=subprocess.PIPE)
        self.addCleanup(process.stdout.close)
        return process, ProgressReader(self, process)

    def assert_steps_of_one_read(self, downloaded, start):
        steps = [later - earlier for earlier, later in zip([start] + downloaded, downloaded)]
        self.assertTrue(all(1 <= step <= READ for step in steps), downloaded)

    def test_each_read_reports_the_bytes_that_arrived(self):
        self.serve_blob(Reply(body=self.CONTENT, stall_after=[100000, 200000]))
        process, progress = self.start_run()
        for piece_end in (100000, 200000):
            progress.until_progress(piece_end)
            self.server.release_stall()
        progress.until_progress(300000)
        self.assertEqual(process.wait(timeout=WAIT_SECONDS), 0)
        self.assert_steps_of_one_read(progress.downloaded, 0)
        self.assertEqual(self.target.read_bytes(), self.CONTENT)

    def test_a_stalled_download_killed_keeps_every_byte_that_arrived(self):
        self.serve_blob(Reply(body=self.CONTENT, stall_after=50000, ranges=True))
        process, progress = self.start_run()
        progress.until_progress(50000)
        os.kill(process.pid, signal.SIGKILL)
        self.assertEqual(process.wait(timeout=WAIT_SECONDS), -signal.SIGKILL)
        self.assert_steps_of_one_read(progress.downloaded, 0)
        self.assertEqual(self.part.read_bytes(), self.CONTENT[:50000])

        self.server.release_stalls()
        self.assert_outcome(self.run_patcher("--install-dir", "game", "--server", self.server.base), 0, stdout_lines(
            "download big.bin", "downloaded 300000 bytes (250000 this run)",
            "patched 'live' to version '1.0.0' (1 changed files)"), b"")
        self.assertEqual(self.ranges_asked(), [None, "bytes=50000-"])
        self.assertEqual(self.target.read_bytes(), self.CONTENT)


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

    def test_a_reader_that_leaves_mid_download_leaves_a_resumable_part(self):
        stalled_at = MIB + 5000
        self.serve_blob(Reply(body=LARGE, stall_after=stalled_at))
        process = self.start_patcher(*self.arguments("--json-progress"), stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        ProgressReader(self, process).until_progress(stalled_at)
        process.stdout.close()
        self.server.release_stalls()
        self.assertEqual(process.wait(timeout=WAIT_SECONDS), 101)
        self.assertTrue(process.stderr.read().startswith(b"failed printing to stdout"))
        process.stderr.close()
        # The read that could not be reported was written first.
        kept = self.part_size()
        self.assertGreater(kept, stalled_at)
        self.assertLessEqual(kept, stalled_at + READ)
        self.assertEqual(self.part.read_bytes(), LARGE[:kept])
        self.assertFalse((self.game / ".ombrel-patch").exists())
        self.assert_resumed_from(kept)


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
