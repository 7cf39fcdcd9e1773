"""A release of one file, big.bin, on the fault server, whose blob answer each
test chooses: the fixture of the part-file and interrupted-download suites."""

import json
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))

from fault_server import FaultServer, Reply  # noqa: E402
from harness import PatcherTest  # noqa: E402
from release import manifest_for, sha256  # noqa: E402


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
