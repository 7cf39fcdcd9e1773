"""Serving a release: the nginx directives the README recommends, exercised on
a release made by ombrel-publish and read by the patcher."""

import hashlib
import unittest
import urllib.request
from pathlib import Path

from nginx_server import RELEASE_DIRECTIVES, NginxServer
from publisher import PublishTest, make_tree

README = Path(__file__).resolve().parents[2] / "README.md"
CONTENT = bytes(range(256)) * 40


class ServingTest(PublishTest):
    def setUp(self):
        super().setUp()
        self.out = self.work / "out"
        make_tree(self.work / "source", {"data.bin": CONTENT})
        outcome = self.release(self.work / "source", self.out)
        self.assertEqual(outcome.status, 0, outcome.stderr)
        self.server = self.enterContext(NginxServer(self.out))

    def get(self, path, headers=None):
        request = urllib.request.Request(self.server.url + path, headers=headers or {})
        with urllib.request.urlopen(request, timeout=10) as response:
            return response.status, response.headers, response.read()

    def test_blobs_are_cached_forever_and_manifests_revalidated(self):
        digest = hashlib.sha256(CONTENT).hexdigest()
        cases = [
            (f"/blobs/{digest}", "public, max-age=31536000, immutable"),
            ("/channels/live.json", "no-cache"),
        ]
        for path, expected in cases:
            with self.subTest(path=path):
                status, headers, _body = self.get(path)
                self.assertEqual(status, 200)
                self.assertEqual(headers.get_all("Cache-Control"), [expected])

    def test_ranges_are_honoured_so_downloads_resume(self):
        digest = hashlib.sha256(CONTENT).hexdigest()
        status, headers, body = self.get(f"/blobs/{digest}", {"Range": "bytes=1000-"})
        self.assertEqual(status, 206)
        self.assertEqual(body, CONTENT[1000:])
        self.assertEqual(headers["Content-Range"], f"bytes 1000-{len(CONTENT) - 1}/{len(CONTENT)}")

    def test_patcher_installs_through_the_recommended_configuration(self):
        install = self.work / "install"
        outcome = self.run_patcher("--install-dir", str(install), "--server", self.server.url)
        self.assertEqual(outcome.status, 0, outcome.stderr)
        self.assertEqual((install / "data.bin").read_bytes(), CONTENT)

    def test_readme_shows_the_directives_that_are_tested(self):
        directives = Path(RELEASE_DIRECTIVES).read_text(encoding="utf-8")
        self.assertIn(directives, README.read_text(encoding="utf-8"))


if __name__ == "__main__":
    unittest.main()
