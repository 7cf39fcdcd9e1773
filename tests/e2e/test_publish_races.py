"""A release whose source is changed under it after it listed the tree. The
publisher is held still at a known moment: channels/live.json is a FIFO this
test feeds, so the publisher's second read of it (under OUT's lock, after the
listing) blocks until the test has made its change."""

import errno
import hashlib
import json
import os
import signal
import stat
import subprocess
import time
import unittest

from harness import RUN_TIMEOUT_SECONDS
from publisher import PublishTest, make_tree, publish_binary

# Bounded wait for the publisher to reach a FIFO: this many tries, 10 ms apart.
OPEN_TRIES = 3000


class SourceSwappedAfterListing(PublishTest):
    def setUp(self):
        super().setUp()
        self.keygen()
        self.key = self.work / "signing.pem"

    def publish_first(self, name):
        """A signed 1.0 in a fresh source and OUT, whose channel manifest then
        becomes the FIFO."""
        self.source = self.work / name / "src"
        self.out = self.work / name / "out"
        make_tree(self.source, {"a.txt": b"listed a\n", "sub/b.txt": b"listed b\n"})
        first = self.release(self.source, self.out, version="1.0", signing_key=self.key)
        self.assertEqual(first.status, 0, first.stderr)
        self.channel = self.out / "channels/live.json"
        self.document = self.channel.read_bytes()
        self.channel.unlink()
        os.mkfifo(self.channel)

    def feed_channel(self, process, meanwhile=lambda: None):
        """Waits until the publisher opens channels/live.json, calls
        `meanwhile` while it waits there for the first byte, then hands it the
        document; True once it was written, False if the publisher ended first."""
        for _ in range(OPEN_TRIES):
            try:
                fd = os.open(self.channel, os.O_WRONLY | os.O_NONBLOCK)
            except OSError as error:
                if error.errno != errno.ENXIO:
                    raise
                if process.poll() is not None:
                    return False
                time.sleep(0.01)
                continue
            if not stat.S_ISFIFO(os.fstat(fd).st_mode):
                # The release has replaced the channel: it reads it no more.
                os.close(fd)
                return False
            os.set_blocking(fd, True)
            try:
                # The publisher's open returns only now; its reads follow.
                self.wait_until(lambda: self.holds_channel(process), "opened channels/live.json")
                meanwhile()
                os.write(fd, self.document)
            finally:
                os.close(fd)
            # Until the publisher has closed this read, a writer would join it
            # rather than the next one.
            self.wait_until(lambda: not self.holds_channel(process), "closed channels/live.json")
            return True
        self.fail("the publisher never opened channels/live.json")

    def wait_until(self, condition, what):
        for _ in range(OPEN_TRIES):
            if condition():
                return
            time.sleep(0.01)
        self.fail(f"the publisher never {what}")

    def holds_channel(self, process):
        descriptors = f"/proc/{process.pid}/fd"
        for name in os.listdir(descriptors):
            try:
                if os.readlink(f"{descriptors}/{name}") == str(self.channel):
                    return True
            except FileNotFoundError:
                continue
        return False

    def release_with_swap(self, swap):
        process = subprocess.Popen(
            [publish_binary(), "release", "--source", str(self.source), "--out", str(self.out),
             "--app-id", "demo", "--channel", "live", "--release-version", "2.0",
             "--signing-key", str(self.key)],
            cwd=self.work, env={"PATH": os.environ.get("PATH", "/bin")}, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(self.stop, process)
        self.assertTrue(self.feed_channel(process), "the publisher ended before its first look at the channel")
        # The second read comes after the listing; until it is fed, the
        # publisher waits inside it.
        self.assertTrue(self.feed_channel(process, swap), "the publisher ended before it read the channel again")
        # A release that goes on reads the channel once more before it replaces it.
        for _ in range(2):
            if not self.feed_channel(process):
                break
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

                status, stdout, stderr = self.release_with_swap(swap)

                replaced = (f"Error: {self.source}/a.txt was replaced while the release was being "
                            "made; a release holds only the regular files it listed\n").encode()
                self.assertEqual((status, stderr), (1, replaced), stdout)
                self.assertNotIn(key_digest, self.published_digests())
                self.assertTrue(self.channel.is_fifo(), "the channel was rewritten")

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
