"""ombrel-update's status line as real terminal emulators show it: tmux,
which rewraps its lines when narrowed, and pyte, which cuts them. The blob
stalls at a known offset, so the window changes while the status line shows
that offset, never at a moment left to chance."""

import fcntl
import json
import os
import pty
import re
import select
import signal
import struct
import subprocess
import sys
import termios
import time
import unicodedata
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))

from fault_server import FaultServer, Reply, pattern  # noqa: E402
from harness import RUN_TIMEOUT_SECONDS, PatcherTest, child_environment, patcher_binary  # noqa: E402
from release import manifest_for  # noqa: E402

try:
    import pyte
except ImportError:
    # Debian's python3-pyte is installed for Debian's interpreter; pyte and
    # wcwidth are pure Python, so another interpreter running the suites
    # takes them from there.
    sys.path.append("/usr/lib/python3/dist-packages")
    import pyte

MIB = 1024 * 1024
WIDE_NAME = "日本語のファイル名_テクスチャ_高解像度.pak"
UNSIGNED = "warning: manifest is unsigned"
SUMMARY = re.compile(r"'live' is at version '1\.0\.0': 1 file checked, 1 changed, "
                     r"\d+\.\d MiB fetched in \d+:\d\d")
CONTROL = re.compile(r"\x1b\[[0-9;]*[A-Za-z]")
POLL_SECONDS = 0.05


def update_binary() -> str:
    binary = os.environ.get("OMBREL_UPDATE")
    if not binary:
        raise RuntimeError("OMBREL_UPDATE must name the built ombrel-update binary")
    return binary


def columns(text: str) -> int:
    """Columns a terminal gives `text`: two for East Asian wide characters,
    none for combining marks."""
    return sum(0 if unicodedata.combining(c) else 2 if unicodedata.east_asian_width(c) in "WF" else 1
               for c in text)


def pieces(screen: bytes):
    """(start, end, text shown) of every piece of output between carriage
    returns and line feeds, escape sequences removed: each status frame is
    one."""
    start = 0
    for match in re.finditer(rb"[\r\n]", screen):
        yield start, match.start(), CONTROL.sub("", screen[start:match.start()].decode("utf-8", "replace"))
        start = match.end()


def last_piece(screen: bytes) -> str:
    shown = [text for _, _, text in pieces(screen) if text]
    return shown[-1] if shown else ""


class ScreenTest(PatcherTest):
    """One file, `PATH`, of `SIZE` bytes, whose blob stalls after `STALL_AT`
    bytes until the test lets it go."""

    PATH = "data/characters.pak"
    SIZE = 3 * MIB
    STALL_AT = MIB

    def setUp(self):
        super().setUp()
        self.server = FaultServer().start()
        self.addCleanup(self.server.stop)
        self.addCleanup(self.server.release_stalls)
        content = pattern(self.SIZE)
        manifest = manifest_for({self.PATH: content})
        self.server.route("/channels/live.json", Reply(body=json.dumps(manifest).encode()))
        self.server.route("/blobs/" + manifest["files"][self.PATH]["sha256"],
                          Reply(body=content, stall_after=self.STALL_AT))
        self.target = self.work / "game" / self.PATH
        self.content = content

    def arguments(self):
        return [update_binary(), "--patcher", patcher_binary(), "--install-dir", "game", "--server",
                self.server.base]

    def stalled_status(self, row: str) -> bool:
        """Whether `row` is a whole status line drawn while the blob stalls."""
        percent = 100 * self.STALL_AT // self.SIZE
        return re.fullmatch(rf" {percent}%  .*(ETA|stalled) .*  {percent}% *", row) is not None

    def name_in(self, row: str) -> str:
        """What the status line shows of the file's path: the text between
        the last field before it and the file's percent."""
        return re.split(r"   ?", re.sub(r" +\d+%$", "", row))[-1]

    def assert_screen_after_the_run(self, rows):
        self.assertEqual(rows[:2], [UNSIGNED, f"updated  {self.PATH} ({self.SIZE // MIB}.0 MiB)"], rows)
        self.assertRegex("".join(rows[2:]), "^" + SUMMARY.pattern + "$")
        self.assertEqual(self.target.read_bytes(), self.content)


class Tmux:
    """A tmux server of the test's own, one window running one program."""

    def __init__(self, test: PatcherTest, width: int, program):
        self.test = test
        self.socket = str(test.work / "tmux.socket")
        # The program's status comes through a file: tmux may not reap a
        # pane's process at once, and then has no status to tell.
        self.status_file = test.work / "tmux.status"
        record_status = 'status_file=$1; shift; "$@"; echo "$?" > "$status_file"'
        subprocess.run(["tmux", "-u", "-S", self.socket, "-f", "/dev/null", "new-session", "-d", "-s", "run",
                        "-x", str(width), "-y", "30", "-e", "LANG=C.UTF-8",
                        "sh", "-c", record_status, "sh", str(self.status_file), *program,
                        ";", "set-option", "-t", "run", "remain-on-exit", "on"],
                       cwd=test.work, env=child_environment({"LANG": "C.UTF-8", "TERM": "xterm"}), check=True,
                       timeout=RUN_TIMEOUT_SECONDS)
        self.server_pid = int(self.ask("#{pid}"))
        self.pane_pid = int(self.ask("#{pane_pid}"))
        test.addCleanup(self.stop)

    def tmux(self, *command) -> str:
        return subprocess.run(["tmux", "-u", "-S", self.socket, *command], check=True, capture_output=True,
                              timeout=RUN_TIMEOUT_SECONDS).stdout.decode("utf-8")

    def ask(self, format_text: str) -> str:
        return self.tmux("display-message", "-p", "-t", "run", format_text).strip()

    def rows(self, joined=False) -> list:
        """Every non-empty row, history included; with `joined`, the rows a
        long line wrapped onto as one."""
        text = self.tmux("capture-pane", "-p", "-t", "run", "-S", "-", "-E", "-", *(["-J"] if joined else []))
        return [row.rstrip() for row in text.split("\n") if row.strip() and not row.startswith("Pane is dead")]

    def wait_for(self, condition, what: str) -> list:
        deadline = time.monotonic() + RUN_TIMEOUT_SECONDS
        while True:
            rows = self.rows()
            if condition(rows):
                return rows
            self.test.assertLess(time.monotonic(), deadline, f"{what}: {rows}")
            time.sleep(POLL_SECONDS)

    def exit_status(self) -> int:
        self.wait_for(lambda rows: self.status_file.exists() and self.status_file.read_text().endswith("\n"),
                      "the run did not end")
        return int(self.status_file.read_text())

    def stop(self):
        for pid in (self.pane_pid, self.server_pid):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


class InTmux(ScreenTest):
    def start(self, width: int) -> Tmux:
        return Tmux(self, width, self.arguments())

    def test_narrowed_mid_download_the_next_frame_leaves_nothing_behind(self):
        tmux = self.start(100)
        before = tmux.wait_for(lambda rows: rows and self.stalled_status(rows[-1]), "no status line")
        self.assertTrue(self.name_in(before[-1]).endswith("characters.pak"), before)
        tmux.tmux("resize-window", "-t", "run", "-x", "50")
        # The old line, rewrapped onto two rows, is gone with the first frame
        # drawn for the new width: one status line under the kept line.
        rows = tmux.wait_for(lambda rows: rows and self.stalled_status(rows[-1]) and columns(rows[-1]) < 50,
                             "no frame for the new width")
        self.assertEqual(rows[:-1], [UNSIGNED], rows)
        self.assertIn("characters.pak", self.name_in(rows[-1]))
        self.server.release_stalls()
        self.assertEqual(tmux.exit_status(), 0)
        self.assert_screen_after_the_run(tmux.rows(joined=True))

    def test_widened_mid_download_the_line_grows_in_place(self):
        tmux = self.start(50)
        tmux.wait_for(lambda rows: rows and self.stalled_status(rows[-1]), "no status line")
        tmux.tmux("resize-window", "-t", "run", "-x", "120")
        rows = tmux.wait_for(lambda rows: rows and self.stalled_status(rows[-1]) and columns(rows[-1]) > 60,
                             "no frame for the new width")
        self.assertEqual(rows[:-1], [UNSIGNED], rows)
        self.assertLess(columns(rows[-1]), 120)
        self.server.release_stalls()
        self.assertEqual(tmux.exit_status(), 0)
        self.assert_screen_after_the_run(tmux.rows(joined=True))


class AWideNameInTmux(InTmux):
    PATH = WIDE_NAME
    SIZE = 4 * MIB

    def test_a_wide_character_name_never_wraps(self):
        tmux = self.start(70)
        rows = tmux.wait_for(lambda rows: rows and self.stalled_status(rows[-1]), "no status line")
        self.assertEqual(rows[:-1], [UNSIGNED], rows)
        self.assertLess(columns(rows[-1]), 70, rows)
        shown = self.name_in(rows[-1])
        self.assertTrue(shown.startswith("日本語") and shown.endswith(".pak") and "…" in shown, rows)
        self.server.release_stalls()
        self.assertEqual(tmux.exit_status(), 0)
        self.assert_screen_after_the_run(tmux.rows(joined=True))

    # Narrowing is the other suite's case with a shorter name.
    test_narrowed_mid_download_the_next_frame_leaves_nothing_behind = None
    test_widened_mid_download_the_line_grows_in_place = None


class RecordingScreen(pyte.Screen):
    """A pyte screen that notes a character written into the last column,
    even a blank."""

    def __init__(self, columns, lines):
        super().__init__(columns, lines)
        self.last_column_written = False

    def draw(self, data):
        for char in data:
            if self.cursor.x >= self.columns - 1:
                self.last_column_written = True
            super().draw(char)


class OnPyte(ScreenTest):
    """Runs ombrel-update on a pseudo-terminal and keeps every byte it
    writes; the bytes are then played to a pyte screen, which is resized at
    the point in the stream where the terminal was."""

    TERM = "xterm"

    def run_on_terminal(self, width: int, steps):
        """`steps` are (condition on the bytes so far, action on the
        terminal's master side), each taken once, in order."""
        master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 30, width, 0, 0))

        def take_terminal() -> None:
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        process = subprocess.Popen(
            self.arguments(), cwd=self.work, env=child_environment({"TERM": self.TERM, "LANG": "C.UTF-8"}),
            stdin=slave, stdout=slave, stderr=slave, start_new_session=True, preexec_fn=take_terminal)
        os.close(slave)
        self.addCleanup(lambda: process.poll() is None and os.kill(process.pid, signal.SIGKILL))
        screen = bytearray()
        steps = list(steps)
        deadline = time.monotonic() + RUN_TIMEOUT_SECONDS
        try:
            while True:
                self.assertLess(time.monotonic(), deadline, f"the run did not end: {bytes(screen[-500:])}")
                if steps and steps[0][0](bytes(screen)):
                    steps.pop(0)[1](master, len(screen))
                readable, _, _ = select.select([master], [], [], POLL_SECONDS)
                if not readable:
                    continue
                try:
                    data = os.read(master, 65536)
                except OSError:  # the terminal's last user has gone
                    break
                if not data:
                    break
                screen += data
            self.assertEqual(steps, [], "not every step was taken")
            return process.wait(timeout=RUN_TIMEOUT_SECONDS), bytes(screen)
        finally:
            os.close(master)

    def play(self, stream: bytes, width: int, resizes=()):
        """Plays `stream` to a pyte screen `width` wide, resized to each
        (offset, width) of `resizes` there, checking after each piece between
        carriage returns that no status frame reached the last column.
        Returns the screen."""
        screen = RecordingScreen(width, 30)
        feed = pyte.ByteStream(screen)
        summary = stream.find(b"'live' is at version")
        cuts = sorted({end + 1 for _, end, _ in pieces(stream)} | {offset for offset, _ in resizes})
        pending = dict(resizes)
        start = 0
        for cut in cuts + [len(stream)]:
            feed.feed(stream[start:cut])
            start = cut
            if cut in pending:
                screen.resize(30, pending.pop(cut))
            if summary < 0 or cut <= summary:
                self.assertFalse(screen.last_column_written,
                                 f"a frame reached the last column:\n{self.shown(screen)}")
        return screen

    def shown(self, screen) -> list:
        """The screen's lines, each row that a longer line wrapped onto
        joined to the row before, as tmux's capture-pane -J does."""
        lines = []
        wrapped = False
        for y, row in enumerate(screen.display):
            if wrapped:
                lines[-1] += row
            else:
                lines.append(row)
            wrapped = screen.buffer[y][screen.columns - 1].data != " "
        return [line.rstrip() for line in lines if line.strip()]

    def first_frame_fitting(self, stream: bytes, after: int, width: int):
        """(start, end) of the first status frame that begins at or after
        offset `after` and whose text fits `width` columns: the first drawn
        for that width."""
        for start, end, text in pieces(stream):
            if start >= after and self.stalled_status(text.rstrip()) and columns(text.rstrip()) < width:
                return start, end
        self.fail(f"no frame for the new width after offset {after}")

    def test_narrowed_mid_download_the_next_frame_leaves_nothing_behind(self):
        resized = []

        def narrow(master, offset):
            fcntl.ioctl(master, termios.TIOCSWINSZ, struct.pack("HHHH", 30, 50, 0, 0))
            resized.append(offset)

        def narrow_frame_drawn(stream):
            return resized and any(self.stalled_status(text.rstrip()) and columns(text.rstrip()) < 50
                                   for start, _, text in pieces(stream) if start >= resized[0])

        status, stream = self.run_on_terminal(100, [
            (lambda stream: self.stalled_status(last_piece(stream)), narrow),
            (narrow_frame_drawn, lambda master, offset: self.server.release_stalls()),
        ])
        self.assertEqual(status, 0, stream[-500:])
        if self.TERM == "dumb":
            self.assertNotIn(b"\x1b", stream)
        # The terminal took the new width between the last frame drawn for
        # the old one and the first drawn for the new.
        start, end = self.first_frame_fitting(stream, resized[0], 50)
        screen = self.play(stream[:end], 100, [(start, 50)])
        rows = self.shown(screen)
        self.assertEqual(rows[:-1], [UNSIGNED], rows)
        self.assertTrue(self.stalled_status(rows[-1]), rows)
        self.assertIn("characters.pak", self.name_in(rows[-1]))
        self.assert_screen_after_the_run(self.shown(self.play(stream, 100, [(start, 50)])))

    def names_shown_at(self, width: int) -> set:
        """What the status lines of a whole run `width` columns wide show of
        the file's path while the blob stalls."""
        status, stream = self.run_on_terminal(width, [
            (lambda stream: self.stalled_status(last_piece(stream)),
             lambda master, offset: self.server.release_stalls()),
        ])
        self.assertEqual(status, 0, stream[-500:])
        frames = [text for _, _, text in pieces(stream) if self.stalled_status(text)]
        self.assertTrue(frames)
        self.assertTrue(all(columns(frame) < width for frame in frames), frames)
        self.assert_screen_after_the_run(self.shown(self.play(stream, width)))
        return {self.name_in(frame) for frame in frames}

    def test_the_path_is_whole_at_80_columns(self):
        self.assertEqual(self.names_shown_at(80), {self.PATH})

    def test_the_file_name_shows_at_40_columns(self):
        self.assertEqual(self.names_shown_at(40), {"…/characters.pak"})


class AWideNameOnPyte(OnPyte):
    PATH = WIDE_NAME
    SIZE = 4 * MIB

    def test_a_wide_character_name_never_wraps(self):
        status, stream = self.run_on_terminal(70, [
            (lambda stream: self.stalled_status(last_piece(stream)),
             lambda master, offset: self.server.release_stalls()),
        ])
        self.assertEqual(status, 0, stream[-500:])
        frames = [text for _, _, text in pieces(stream) if self.stalled_status(text)]
        self.assertTrue(frames)
        self.assertTrue(all(columns(frame) < 70 for frame in frames), frames)
        self.assert_screen_after_the_run(self.shown(self.play(stream, 70)))

    test_narrowed_mid_download_the_next_frame_leaves_nothing_behind = None
    test_the_path_is_whole_at_80_columns = None
    test_the_file_name_shows_at_40_columns = None


class ADumbTerminalOnPyte(OnPyte):
    """Blanks clear the line, as far as the terminal still reaches."""

    TERM = "dumb"

    test_the_path_is_whole_at_80_columns = None
    test_the_file_name_shows_at_40_columns = None
