"""A release of one file, big.bin, on the fault server, whose blob answer each
test chooses: the fixture of the part-file and interrupted-download suites."""

import json
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))

from fault_server import FaultServer, Reply  # noqa: E402
from harness import PatcherTest  # noqa: E402
from release import manifest_for, sha256  # noqa: E402


# How long a test waits for a running process to reach a state.
WAIT_SECONDS = 30


class OneBlobTest(PatcherTest):
    """Subclasses set CONTENT, the bytes of big.bin."""

    CONTENT = b""

    def setUp(self):
        super().setUp()
        self.server = FaultServer().start()
        self.addCleanup(self.server.stop)
        self.digest = sha256(self.CONTENT)
        self.server.route("/channels/live.json",
                          Reply(body=json.dumps(manifest_for({"big.bin": self.CONTENT})).encode()))
        self.blob_path = "/blobs/" + self.digest
        self.blob_address = self.server.url(self.blob_path)
        self.game = self.work / "game"
        self.target = self.game / "big.bin"
        self.part = self.game / f"big.bin.{self.digest[:12]}.part"

    def serve_blob(self, reply):
        self.server.route(self.blob_path, reply)

    def ranges_asked(self):
        """The Range header of every blob request, None where it was absent."""
        return [request.header("Range") for request in self.server.requests if request.path == self.blob_path]

    def part_size(self):
        try:
            return self.part.stat().st_size
        except FileNotFoundError:
            return 0

    def wait_for_part(self, size, process):
        """Waits until the part file holds at least `size` bytes while
        `process` still runs."""
        deadline = time.monotonic() + WAIT_SECONDS
        while self.part_size() < size:
            self.assertIsNone(process.poll(), "the process ended before the part file grew")
            self.assertLess(time.monotonic(), deadline, f"part file stayed at {self.part_size()} bytes")
            time.sleep(0.02)
