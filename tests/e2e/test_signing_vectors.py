"""Signed manifests end to end: every shared signing vector served to the real
binary, and the run's policy for signed and unsigned manifests."""

import base64
import hashlib
import json
import os
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))

from fault_server import FaultServer, Reply  # noqa: E402
from harness import PatcherTest, error_report  # noqa: E402
from release import manifest_for  # noqa: E402

VERIFIED = "verified signed manifest for channel 'live'"


def load_vectors():
    directory = os.environ.get("OMBREL_TESTDATA_DIR")
    if not directory:
        raise RuntimeError("OMBREL_TESTDATA_DIR must name the test data directory (tests/data)")
    with open(os.path.join(directory, "signing-vectors.json"), encoding="utf-8") as file:
        return json.load(file)


def vector(name):
    return next(case for case in load_vectors() if case["name"] == name)


def digest_of(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


class SignedServerTest(PatcherTest):
    def setUp(self):
        super().setUp()
        self.server = FaultServer().start()
        self.addCleanup(self.server.stop)

    def serve(self, document, blobs=None, channel="live"):
        self.server.routes.clear()
        self.server.route(f"/channels/{channel}.json", Reply(body=document))
        for digest, content in (blobs or {}).items():
            self.server.route(f"/blobs/{digest}", Reply(body=base64.b64decode(content)))

    def patch(self, install_dir, *options, env=None):
        return self.run_patcher("--install-dir", install_dir, "--server", self.server.base, *options, env=env)

    def assert_installed_from_state(self, install_dir, blobs):
        """Every file that the written state lists is on disk with its digest,
        and together they use every blob."""
        state = json.loads((self.work / install_dir / ".ombrel-patch" / "state.json").read_text("utf-8"))
        for path, entry in state["files"].items():
            self.assertEqual(digest_of(self.work / install_dir / path), entry["sha256"], path)
        self.assertEqual({entry["sha256"] for entry in state["files"].values()}, set(blobs))


class SigningVectors(SignedServerTest):
    def test_every_vector(self):
        for number, case in enumerate(load_vectors()):
            with self.subTest(case["name"]):
                self.serve(case["document"].encode(), case["blobs"])
                install_dir = f"game{number}"
                outcome = self.patch(install_dir, "--trusted-public-key=" + case["trusted_key"])
                if case["expect"] == "ok":
                    self.assertEqual((outcome.status, outcome.stderr), (0, b""), outcome.stderr)
                    lines = outcome.stdout.decode().splitlines()
                    self.assertEqual(lines[0], VERIFIED)
                    self.assertTrue(lines[-1].startswith("patched '"), lines[-1])
                    self.assert_installed_from_state(install_dir, case["blobs"])
                else:
                    expected = case["expect"]
                    self.assertEqual(expected["exit"], 1)
                    self.assert_outcome(outcome, 1, b"", error_report(*expected["error_chain"]).encode())
                    self.assertEqual(list((self.work / install_dir).iterdir()), [])


class SignaturePolicy(SignedServerTest):
    def test_messages_for_each_combination(self):
        signed = vector("ok-example-335-canonical-bytes")
        # Not verifiable: with no trusted key it must not even be examined.
        broken = vector("fail-equation-field-changed")
        unsigned = json.dumps(manifest_for({})).encode()
        cases = [
            ("unsigned without a key", unsigned, {}, (), "warning: manifest is unsigned", "live"),
            ("signed without a key", broken["document"].encode(), broken["blobs"], (),
             "warning: manifest is signed but no trusted public key was provided", None),
            ("signed with the key", signed["document"].encode(), signed["blobs"],
             ("--trusted-public-key", signed["trusted_key"]), VERIFIED, "stable"),
        ]
        for number, (name, document, blobs, options, first_line, channel) in enumerate(cases):
            with self.subTest(name):
                self.serve(document, blobs)
                outcome = self.patch(f"game{number}", *options)
                self.assertEqual((outcome.status, outcome.stderr), (0, b""), outcome.stderr)
                lines = outcome.stdout.decode().splitlines()
                self.assertEqual(lines[0], first_line)
                if channel is not None:
                    # The final line names the manifest's own channel.
                    self.assertTrue(lines[-1].startswith(f"patched '{channel}' to version '"), lines[-1])
                self.assert_installed_from_state(f"game{number}", blobs)

    def test_a_key_given_from_the_environment_verifies(self):
        signed = vector("ok-array-form-records")
        self.serve(signed["document"].encode(), signed["blobs"])
        outcome = self.patch("game", env={"OMBREL_MANIFEST_PUBLIC_KEY": signed["trusted_key"]})
        self.assertEqual((outcome.status, outcome.stderr), (0, b""), outcome.stderr)
        self.assertEqual(outcome.stdout.decode().splitlines()[0], VERIFIED)

    def test_an_unsigned_manifest_with_a_key_touches_nothing(self):
        data = b"new contents"
        files = {"a.txt": data}
        key = vector("ok-minimal-empty-files")["trusted_key"]
        cases = [
            ("option", "live", ("--trusted-public-key", key), {}),
            ("environment", "live", (), {"OMBREL_MANIFEST_PUBLIC_KEY": key}),
            ("empty environment value", "live", (), {"OMBREL_MANIFEST_PUBLIC_KEY": ""}),
            ("empty option value", "live", ("--trusted-public-key=",), {}),
            ("requested channel named", "beta/x", ("--channel", "beta/x", "--trusted-public-key", key), {}),
        ]
        for number, (name, channel, options, env) in enumerate(cases):
            with self.subTest(name):
                self.serve(json.dumps(manifest_for(files)).encode(), channel=channel)
                game = self.work / f"game{number}"
                game.mkdir()
                (game / "a.txt").write_bytes(b"old contents")
                (game / "extra.txt").write_bytes(b"would be pruned")
                outcome = self.patch(game.name, "--prune", *options, env=env)
                self.assert_outcome(outcome, 1, b"", error_report(
                    f"channel '{channel}' is unsigned, but a trusted public key was provided").encode())
                self.assertEqual(sorted(entry.name for entry in game.iterdir()), ["a.txt", "extra.txt"])
                self.assertEqual((game / "a.txt").read_bytes(), b"old contents")
                self.assertEqual([request.path for request in self.server.requests][-1],
                                 f"/channels/{channel}.json")


if __name__ == "__main__":
    unittest.main()
