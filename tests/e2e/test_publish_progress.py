"""Progress of the publisher's long work: plain lines in a log, a status line
on a terminal, always on standard error so that standard output stays the
result a script reads. Judged by rule, never by how fast anything ran."""

import fcntl
import os
import pty
import re
import struct
import subprocess
import termios
import unittest

from harness import RUN_TIMEOUT_SECONDS
from publisher import PublishTest, make_tree, publish_binary

FILES = 1234
FILE_BYTES = 8
PLAIN_LINE = re.compile(r"^(hashed|checked|removed) (\d+)/(\d+) (files|blobs)(?:, (\d+)/(\d+) bytes)?$")
# A frame of the status line once its colour is taken out.
STATUS_FRAME = re.compile(
    r"^(hashing|checking|removing) +(\d+)%  (?:\[[#.]+\]  )?(?:[\d.]+ (?:B|KiB|MiB)/[\d.]+ (?:B|KiB|MiB)  )?"
    r"(?:(\d+)/(\d+) (?:files|blobs)  )?(?:[\d.]+ (?:B|KiB|MiB)/s  |\d+ (?:files|blobs)/s  )?ETA (?:--:--|\d+:\d\d)$")
COLOUR = re.compile(r"\x1b\[[0-9;]*m")
# What a frame writes besides its text: colours, and what erases the rest of
# the line (and the rows below it, where a narrowed terminal rewrapped it).
CONTROL = re.compile(r"\x1b(\[[0-9;]*[A-Za-z]|[78])")
ERASE = re.compile(r"\x1b\[[JK]")
TERMINAL_COLUMNS = 100


def tree(version):
    """FILES files of FILE_BYTES each, every one different from every other
    version's."""
    return {f"d{n // 500}/f{n:04}": f"{version}:{n:0{FILE_BYTES - 2}}".encode()[:FILE_BYTES] for n in range(FILES)}


class PublishProgress(PublishTest):
    def setUp(self):
        super().setUp()
        make_tree(self.work / "src-1", tree(1))

    def publish(self, version):
        make_tree(self.work / f"src-{version}", tree(version))
        return self.run_publish("release", "--source", f"src-{version}", "--out", "out", "--app-id", "demo",
                                "--channel", "live", "--release-version", str(version))

    def assert_plain_progress(self, stderr, verb, noun, total, total_bytes):
        """Every line well-formed and of one work, the counts rising to the totals."""
        lines = stderr.decode().splitlines()
        self.assertTrue(lines, "no progress line")
        done = []
        for line in lines:
            match = PLAIN_LINE.match(line)
            self.assertIsNotNone(match, line)
            self.assertEqual((match[1], match[4], int(match[3])), (verb, noun, total), line)
            if total_bytes is None:
                self.assertIsNone(match[5], line)
            else:
                self.assertEqual(int(match[6]), total_bytes, line)
                self.assertEqual(int(match[5]), int(match[2]) * FILE_BYTES, line)
            done.append(int(match[2]))
        self.assertEqual(done, sorted(set(done)), "counts must rise")
        self.assertEqual(done[-1], total)

    def test_off_a_terminal_long_work_prints_rising_counts_on_standard_error(self):
        released = self.publish(1)
        self.assertEqual(released.status, 0, released.stderr)
        self.assertTrue(released.stdout.startswith(b"new channel 'live'"), released.stdout)
        self.assert_plain_progress(released.stderr, "hashed", "files", FILES, FILES * FILE_BYTES)

        verified = self.run_publish("verify", "--out", "out")
        self.assertEqual(
            (verified.status, verified.stdout),
            (0, f"channel 'live': unsigned\nchecked 2 manifests and {FILES} blobs ({FILES * FILE_BYTES} bytes): "
                "all sound\n".encode()))
        self.assert_plain_progress(verified.stderr, "checked", "blobs", FILES, FILES * FILE_BYTES)

        promoted = self.run_publish("promote", "--out", "out", "--from", "live", "--to", "beta")
        self.assertEqual(promoted.status, 0, promoted.stderr)
        self.assertTrue(promoted.stdout.startswith(b"new channel 'beta'"), promoted.stdout)
        self.assert_plain_progress(promoted.stderr, "checked", "blobs", FILES, FILES * FILE_BYTES)

        self.assertEqual(self.publish(2).status, 0)
        self.assertEqual(self.publish(3).status, 0)
        collected = self.run_publish("gc", "--out", "out", "--keep", "1", "--grace-hours", "0")
        # Version 1 stays on beta; version 2 goes with its blobs, and the history
        # and replaced channel manifests of versions 1 and 2 of live.
        self.assertEqual(collected.status, 0, collected.stderr)
        self.assertTrue(collected.stdout.endswith(
            f"removed 2 history manifests, 2 replaced channel manifests, {FILES} blobs ({FILES * FILE_BYTES} bytes) "
            "and 0 temporary files\n".encode()), collected.stdout[-300:])
        self.assert_plain_progress(collected.stderr, "removed", "files", FILES + 4, None)

    def test_small_work_says_nothing_off_a_terminal(self):
        make_tree(self.work / "small", {"a.txt": b"a", "b.txt": b"b"})
        for arguments in (("release", "--source", "small", "--out", "out", "--app-id", "demo", "--channel", "live",
                           "--release-version", "1"),
                          ("verify", "--out", "out"),
                          ("gc", "--out", "out")):
            with self.subTest(arguments[0]):
                outcome = self.run_publish(*arguments)
                self.assertEqual((outcome.status, outcome.stderr), (0, b""))

    def run_on_terminal(self, *arguments, env):
        """Runs the publisher with standard error on a pseudo-terminal of
        TERMINAL_COLUMNS columns and standard output on a pipe; returns the
        status and both outputs."""
        master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, TERMINAL_COLUMNS, 0, 0))
        environment = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), **env}
        process = subprocess.Popen([publish_binary(), *arguments], cwd=self.work, env=environment,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=slave)
        os.close(slave)
        shown = b""
        try:
            # Until the last holder of the terminal's other end is gone (EIO).
            while True:
                try:
                    data = os.read(master, 65536)
                except OSError:
                    break
                if not data:
                    break
                shown += data
        finally:
            os.close(master)
            stdout = process.stdout.read()
            process.stdout.close()
            status = process.wait(timeout=RUN_TIMEOUT_SECONDS)
        return status, stdout, shown

    def assert_status_line(self, shown, label, total):
        """Frames drawn in place, each well-formed and within the terminal,
        the last at 100%, then wiped away so nothing is left on the line."""
        text = shown.decode()
        self.assertNotIn("\n", text)
        pieces = text.split("\r")
        self.assertEqual((pieces[0], pieces[-1]), ("", ""), repr(text[-200:]))
        # The cursor goes back to the line's start after each frame too.
        *frames, wipe = [piece for piece in pieces[1:-1] if piece]
        self.assertTrue(frames, repr(text))
        self.assertEqual(CONTROL.sub("", wipe).strip(" "), "", repr(wipe))
        # The line as the terminal holds it: each write after "\r" covers its
        # columns from the first, and an erase all after them.
        screen = []

        def draw(piece):
            plain = CONTROL.sub("", piece)
            screen[:len(plain)] = plain
            if ERASE.search(piece):
                del screen[len(plain):]
            return plain

        for frame in frames:
            plain = draw(frame)
            match = STATUS_FRAME.match(plain.rstrip(" "))
            self.assertIsNotNone(match, repr(frame))
            self.assertEqual(match[1], label)
            if match[4] is not None:
                self.assertEqual(int(match[4]), total, repr(frame))
            self.assertLess(len(plain), TERMINAL_COLUMNS)
        last = CONTROL.sub("", frames[-1])
        self.assertRegex(last, rf"^{label} +100%  .*{total}/{total} .*ETA 0:00 *$")
        self.assertEqual("".join(screen[len(last):]).strip(" "), "", "a frame left parts of an earlier one")
        draw(wipe)
        self.assertEqual("".join(screen).strip(" "), "", "the status line was not wiped away")

    def test_on_a_terminal_a_status_line_is_redrawn_and_cleared_in_colour_unless_asked_not_to(self):
        self.assertEqual(self.publish(1).status, 0)
        expected = (f"channel 'live': unsigned\nchecked 2 manifests and {FILES} blobs ({FILES * FILE_BYTES} bytes): "
                    "all sound\n").encode()
        for env, coloured in (({"TERM": "xterm"}, True), ({"TERM": "xterm", "NO_COLOR": ""}, False),
                              ({"TERM": "dumb"}, False)):
            with self.subTest(env=env):
                status, stdout, shown = self.run_on_terminal("verify", "--out", "out", env=env)

                self.assertEqual((status, stdout), (0, expected))
                self.assert_status_line(shown, "checking", FILES)
                self.assertEqual(COLOUR.search(shown.decode()) is not None, coloured, repr(shown[:200]))
                if env["TERM"] == "dumb":
                    self.assertNotIn(b"\x1b", shown)

    def test_on_a_terminal_a_release_draws_its_status_line_away_from_the_summary(self):
        status, stdout, shown = self.run_on_terminal(
            "release", "--source", "src-1", "--out", "out", "--app-id", "demo", "--channel", "live",
            "--release-version", "1", env={"TERM": "dumb"})

        self.assertEqual(status, 0, shown)
        self.assertTrue(stdout.startswith(b"new channel 'live'"), stdout)
        self.assertNotIn(b"\r", stdout)
        self.assert_status_line(shown, "hashing", FILES)


if __name__ == "__main__":
    unittest.main()
