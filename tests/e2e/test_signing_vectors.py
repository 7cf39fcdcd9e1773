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


def verified(channel):
    return f"verified signed manifest for channel '{channel}'"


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
                channel = case.get("channel", "live")
                self.serve(case["document"].encode(), case["blobs"], channel=channel)
                install_dir = f"game{number}"
                outcome = self.patch(install_dir, "--channel", channel, "--trusted-public-key=" + case["trusted_key"])
                if case["expect"] == "ok":
                    self.assertEqual((outcome.status, outcome.stderr), (0, b""), outcome.stderr)
                    lines = outcome.stdout.decode().splitlines()
                    self.assertEqual(lines[0], verified(channel))
                    self.assertTrue(lines[-1].startswith("patched '"), lines[-1])
                    self.assert_installed_from_state(install_dir, case["blobs"])
                else:
                    expected = case["expect"]
                    self.assertEqual(expected["exit"], 1)
                    self.assert_outcome(outcome, 1, b"", error_report(*expected["error_chain"]).encode())
                    self.assertEqual(list((self.work / install_dir).iterdir()), [])


class SignaturePolicy(SignedServerTest):
    def test_messages_for_each_combination(self):
        # Signed for "stable"; without a key it is taken like any manifest.
        stable = vector("ok-example-335-canonical-bytes")
        signed = vector("ok-unknown-members-and-reordering")
        # Not verifiable: with no trusted key it must not even be examined.
        broken = vector("fail-equation-field-changed")
        unsigned = json.dumps(manifest_for({}, channel="beta")).encode()
        unsigned_warning = "warning: manifest is unsigned"
        unchecked_warning = "warning: manifest is signed but no trusted public key was provided"
        cases = [
            ("unsigned without a key", unsigned, {}, (), unsigned_warning, "beta"),
            ("signed without a key", broken["document"].encode(), broken["blobs"], (), unchecked_warning, None),
            ("signed for another channel without a key", stable["document"].encode(), stable["blobs"], (),
             unchecked_warning, "stable"),
            ("signed with the key", signed["document"].encode(), signed["blobs"],
             ("--trusted-public-key", signed["trusted_key"]), VERIFIED, "live"),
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

    def test_a_signed_manifest_for_another_channel_is_refused_with_the_key_touching_nothing(self):
        # Signed for "stable" by the trusted key: whoever serves it under
        # another channel must not move that channel's installs to it.
        stable = vector("ok-example-335-canonical-bytes")
        for number, requested in enumerate(["live", "Stable", "stable/x"]):
            with self.subTest(requested=requested):
                self.serve(stable["document"].encode(), stable["blobs"], channel=requested)
                game = self.work / f"game{number}"
                game.mkdir()
                (game / "readme.txt").write_bytes(b"old contents")
                (game / "extra.txt").write_bytes(b"would be pruned")

                outcome = self.patch(game.name, "--channel", requested, "--prune",
                                     "--trusted-public-key", stable["trusted_key"])

                self.assert_outcome(outcome, 1, b"", error_report(
                    f"signed manifest is for channel 'stable', but channel '{requested}' was requested").encode())
                self.assertEqual(sorted(entry.name for entry in game.iterdir()), ["extra.txt", "readme.txt"])
                self.assertEqual((game / "readme.txt").read_bytes(), b"old contents")
                self.assertEqual([request.path for request in self.server.requests][-1],
                                 f"/channels/{requested}.json")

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
