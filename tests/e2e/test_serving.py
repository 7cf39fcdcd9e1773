"""Serving a release: the nginx directives the README recommends, exercised on
a release made by ombrel-publish and read by the patcher."""

import gzip
import hashlib
import unittest
import urllib.error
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

    def test_manifests_are_gzip_encoded_only_for_clients_that_ask(self):
        cases = [
            ("/channels/live.json", self.out / "channels/live.json"),
            ("/releases/live/1.0.0.json", self.out / "releases/live/1.0.0.json"),
        ]
        for path, file in cases:
            with self.subTest(path=path):
                status, headers, body = self.get(path, {"Accept-Encoding": "gzip"})
                self.assertEqual(status, 200)
                self.assertEqual(headers["Content-Encoding"], "gzip")
                self.assertEqual(headers["Vary"], "Accept-Encoding")
                self.assertEqual(gzip.decompress(body), file.read_bytes())
                status, headers, body = self.get(path)
                self.assertEqual(status, 200)
                self.assertIsNone(headers["Content-Encoding"])
                self.assertEqual(body, file.read_bytes())

    def test_blobs_are_never_gzip_encoded_so_ranges_still_work(self):
        digest = hashlib.sha256(CONTENT).hexdigest()
        for headers in ({"Accept-Encoding": "gzip"}, {"Accept-Encoding": "gzip", "Range": "bytes=1000-"}):
            with self.subTest(headers=headers):
                status, answer, body = self.get(f"/blobs/{digest}", headers)
                self.assertEqual(status, 206 if "Range" in headers else 200)
                self.assertIsNone(answer["Content-Encoding"])
                self.assertEqual(body, CONTENT[1000:] if "Range" in headers else CONTENT)

    def test_publishers_bookkeeping_is_not_served(self):
        self.assertTrue((self.out / ".ombrel-publish").is_dir())
        for path in sorted((self.out / ".ombrel-publish").rglob("*")):
            with self.subTest(path=path):
                with self.assertRaises(urllib.error.HTTPError) as raised:
                    self.get("/" + str(path.relative_to(self.out)))
                self.assertEqual(raised.exception.code, 404)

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
