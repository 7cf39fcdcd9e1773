"""A release made by ombrel-publish, served by nginx on 127.0.0.1, installed
and updated by ombrel-patcher with the publisher's public key."""

import json
import os
import stat
import unittest

from nginx_server import NginxServer
from publisher import PublishTest, make_tree

FIRST = {
    "readme.txt": b"hello\n",
    "bin/run": b"#!/bin/sh\necho run\n",
    "data/levels/deep/empty.bin": b"",
    "data/levels/copy.bin": b"hello\n",
    "donn\u00e9es/\u00e9t\u00e9 \u65e5\u672c.txt": "bonjour".encode(),
}
EXECUTABLES = {"bin/run"}
# What the patcher never prunes is never published either.
UNPUBLISHED = {
    ".git/config": b"[core]\n",
    "profiles/main/keys.cfg": b"player\n",
    "maps/x.bin.part": b"half",
    "ombrel-patcher": b"tool",
}


class PublishRoundtrip(PublishTest):
    def setUp(self):
        super().setUp()
        self.source = self.work / "source"
        self.out = self.work / "out"
        self.install = self.work / "install"
        make_tree(self.source, {**FIRST, **UNPUBLISHED}, executables=EXECUTABLES)
        self.public_key = self.keygen()
        outcome = self.release(self.source, self.out, signing_key=self.work / "signing.pem")
        self.assertEqual(outcome.status, 0, outcome.stderr)
        self.server = self.enterContext(NginxServer(self.out))

    def patch(self, *extra):
        return self.run_patcher("--install-dir", str(self.install), "--server", self.server.url,
                                "--channel", "live", "--trusted-public-key", self.public_key, *extra)

    def assert_install_holds(self, files, executables):
        installed = {}
        for path in self.install.rglob("*"):
            relative = path.relative_to(self.install).as_posix()
            if path.is_file() and not relative.startswith(".ombrel-patch/"):
                installed[relative] = path.read_bytes()
                mode = path.stat().st_mode
                self.assertEqual(bool(mode & stat.S_IXUSR), relative in executables, relative)
        self.assertEqual(installed, files)

    @staticmethod
    def downloaded(outcome):
        lines = outcome.stdout.decode("utf-8").splitlines()
        return sorted(line[len("download "):] for line in lines if line.startswith("download "))

    def test_signed_release_installs_byte_identically_with_execute_bits(self):
        outcome = self.patch()

        self.assertEqual(outcome.status, 0, outcome.stderr)
        self.assertIn(b"verified signed manifest for channel 'live'\n", outcome.stdout)
        self.assertTrue(outcome.stdout.endswith(b"patched 'live' to version '1.0.0' (5 changed files)\n"),
                        outcome.stdout)
        self.assertEqual(self.downloaded(outcome), sorted(FIRST))
        self.assert_install_holds(FIRST, EXECUTABLES)

    def test_second_release_patches_only_what_changed(self):
        self.assertEqual(self.patch().status, 0)
        second = dict(FIRST)
        second["readme.txt"] = b"hello again\n"
        second["added/new.txt"] = b"new\n"
        del second["data/levels/copy.bin"]
        (self.source / "data/levels/copy.bin").unlink()
        make_tree(self.source, second, executables=EXECUTABLES | {"data/levels/deep/empty.bin"})
        outcome = self.release(self.source, self.out, version="1.1.0", signing_key=self.work / "signing.pem")
        self.assertEqual(outcome.status, 0, outcome.stderr)
        self.assertIn(b"2 new blobs (16 bytes)", outcome.stdout)

        outcome = self.patch("--prune")

        self.assertEqual(outcome.status, 0, outcome.stderr)
        self.assertEqual(self.downloaded(outcome), ["added/new.txt", "readme.txt"])
        self.assertTrue(outcome.stdout.endswith(b"patched 'live' to version '1.1.0' (2 changed files)\n"),
                        outcome.stdout)
        self.assert_install_holds(second, EXECUTABLES | {"data/levels/deep/empty.bin"})

    def test_tampered_manifest_fails_verification_and_installs_nothing(self):
        channel = self.out / "channels/live.json"
        document = json.loads(channel.read_bytes())
        document["manifest"]["files"]["bin/run"]["executable"] = False
        channel.write_bytes(json.dumps(document).encode())

        outcome = self.patch()

        self.assert_error_report(
            outcome,
            "Error: manifest signature verification failed\n"
            "\n"
            "Caused by:\n"
            "    0: signature error: Verification equation was not satisfied\n"
            "    1: Verification equation was not satisfied\n",
        )
        self.assertEqual(os.listdir(self.install), [])


if __name__ == "__main__":
    unittest.main()
