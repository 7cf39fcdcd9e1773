"""A release whose source is changed under it after it listed the tree. The
publisher is held still at a known moment: opens of channels/live.json need
this test's permission (fanotify), so the publisher's second open of it (under
OUT's lock, after the listing) waits until the test has made its change."""

import ctypes
import hashlib
import json
import os
import select
import signal
import struct
import subprocess
import unittest

from harness import RUN_TIMEOUT_SECONDS
from publisher import PublishTest, make_tree, publish_binary

# Bounded wait for the publisher to open the channel: this many looks, 10 ms apart.
OPEN_TRIES = 3000

FAN_CLOEXEC = 0x01
FAN_CLASS_CONTENT = 0x04
FAN_MARK_ADD = 0x01
FAN_OPEN_PERM = 0x00010000
FAN_ALLOW = 0x01
AT_FDCWD = -100
EVENT = struct.Struct("IBBHQii")
RESPONSE = struct.Struct("iI")


class OpenGate:
    """Every open of one file waits until it is allowed here."""

    def __init__(self, path):
        libc = ctypes.CDLL(None, use_errno=True)
        self.fd = libc.fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, os.O_RDONLY)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "fanotify_init")
        if libc.fanotify_mark(self.fd, FAN_MARK_ADD, ctypes.c_uint64(FAN_OPEN_PERM), AT_FDCWD,
                              os.fsencode(path)) != 0:
            error = ctypes.get_errno()
            os.close(self.fd)
            raise OSError(error, "fanotify_mark")

    def held_open(self, process):
        """The descriptor of `process`'s next open, held until allow(); None if
        it ended first. Opens by anyone else go through."""
        for _ in range(OPEN_TRIES):
            if not select.select([self.fd], [], [], 0.01)[0]:
                if process.poll() is not None:
                    return None
                continue
            data = os.read(self.fd, 4096)
            held = None
            for offset in range(0, len(data), EVENT.size):
                length, _, _, _, _, event_fd, pid = EVENT.unpack_from(data, offset)
                assert length == EVENT.size, length
                if pid == process.pid and held is None:
                    held = event_fd
                else:
                    self.allow(event_fd)
            if held is not None:
                return held
        raise AssertionError("the publisher never opened channels/live.json")

    def allow(self, event_fd):
        os.write(self.fd, RESPONSE.pack(event_fd, FAN_ALLOW))
        os.close(event_fd)

    def close(self):
        # Closing the group lets every open go through unasked.
        os.close(self.fd)


class SourceSwappedAfterListing(PublishTest):
    def setUp(self):
        super().setUp()
        self.keygen()
        self.key = self.work / "signing.pem"

    def publish_first(self, name):
        """A signed 1.0 in a fresh source and OUT."""
        self.source = self.work / name / "src"
        self.out = self.work / name / "out"
        make_tree(self.source, {"a.txt": b"listed a\n", "sub/b.txt": b"listed b\n"})
        first = self.release(self.source, self.out, version="1.0", signing_key=self.key)
        self.assertEqual(first.status, 0, first.stderr)
        self.channel = self.out / "channels/live.json"
        self.channel_inode = self.channel.stat().st_ino

    def release_with_swap(self, swap):
        try:
            gate = OpenGate(self.channel)
        except OSError as error:
            self.skipTest(f"opens cannot be held here: {error}")
        process = subprocess.Popen(
            [publish_binary(), "release", "--source", str(self.source), "--out", str(self.out),
             "--app-id", "demo", "--channel", "live", "--release-version", "2.0",
             "--signing-key", str(self.key)],
            cwd=self.work, env={"PATH": os.environ.get("PATH", "/bin")}, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(self.stop, process)
        try:
            first = gate.held_open(process)
            self.assertIsNotNone(first, "the publisher ended before its first look at the channel")
            gate.allow(first)
            # The second look comes after the listing; until it is allowed,
            # the publisher waits inside its open.
            second = gate.held_open(process)
            self.assertIsNotNone(second, "the publisher ended before it looked at the channel again")
            swap()
            gate.allow(second)
        finally:
            gate.close()
        try:
            stdout, stderr = process.communicate(timeout=RUN_TIMEOUT_SECONDS)
        except subprocess.TimeoutExpired:
            self.fail("the release hung after its source was swapped")
        return process.returncode, stdout, stderr

    def stop(self, process):
        if process.poll() is None:
            os.kill(process.pid, signal.SIGKILL)
            process.wait(timeout=RUN_TIMEOUT_SECONDS)

    def published_digests(self):
        return {path.name for path in (self.out / "blobs").iterdir()}

    def test_a_file_swapped_for_anything_but_itself_is_refused_and_the_key_never_published(self):
        key_digest = hashlib.sha256(self.key.read_bytes()).hexdigest()

        def to_link():
            (self.source / "a.txt").unlink()
            os.symlink(self.key, self.source / "a.txt")

        def to_fifo():
            (self.source / "a.txt").unlink()
            os.mkfifo(self.source / "a.txt")

        def to_hard_link():
            (self.source / "a.txt").unlink()
            os.link(self.key, self.source / "a.txt")

        for name, swap in (("symbolic link to the signing key", to_link), ("FIFO", to_fifo),
                           ("hard link to the signing key", to_hard_link)):
            with self.subTest(name):
                self.publish_first(name.replace(" ", "-"))
                # Changed since 1.0, so the release reads it: an unchanged
                # file's digest comes from OUT's stat cache, unopened.
                (self.source / "a.txt").write_bytes(b"changed a\n")

                status, stdout, stderr = self.release_with_swap(swap)

                replaced = (f"Error: {self.source}/a.txt was replaced while the release was being "
                            "made; a release holds only the regular files it listed\n").encode()
                self.assertEqual((status, stderr), (1, replaced), stdout)
                self.assertNotIn(key_digest, self.published_digests())
                self.assertEqual(self.channel.stat().st_ino, self.channel_inode, "the channel was rewritten")

    def test_a_directory_swapped_for_a_link_is_read_where_it_was_listed(self):
        self.publish_first("directory")
        elsewhere = self.work / "elsewhere"
        make_tree(elsewhere, {"b.txt": self.key.read_bytes()})

        def swap():
            (self.source / "sub").rename(self.source.parent / "sub-moved")
            os.symlink(elsewhere, self.source / "sub")

        status, stdout, stderr = self.release_with_swap(swap)

        self.assertEqual(status, 0, stderr)
        self.assertNotIn(hashlib.sha256(self.key.read_bytes()).hexdigest(), self.published_digests())
        manifest = json.loads((self.out / "releases/live/2.0.json").read_bytes())["manifest"]
        self.assertEqual(manifest["files"]["sub/b.txt"]["sha256"], hashlib.sha256(b"listed b\n").hexdigest())


if __name__ == "__main__":
    unittest.main()
