"""ombrel-publish on its own: keys, reproducible releases, refusals and exit
statuses, all on the local file system."""

import base64
import hashlib
import json
import os
import re
import stat
import subprocess
import time
import unittest

from publisher import PublishTest, make_tree


class PublishCli(PublishTest):
    def test_keygen_writes_a_private_pem_and_prints_the_raw_public_key(self):
        public_key = self.keygen("key.pem")

        self.assertRegex(public_key, r"^[A-Za-z0-9+/]{43}=$")
        key_file = self.work / "key.pem"
        self.assertEqual(stat.S_IMODE(key_file.stat().st_mode), 0o600)
        # OpenSSL's own reading of the file gives the same public key.
        der = subprocess.run(
            ["openssl", "pkey", "-in", str(key_file), "-pubout", "-outform", "DER"],
            capture_output=True, check=True, timeout=60,
        ).stdout
        self.assertEqual(base64.b64encode(der[-32:]).decode(), public_key)

    def test_keygen_without_standard_output_keeps_the_public_key_out_of_the_key_file(self):
        # Opened first, the key file would otherwise take standard output's
        # number and receive the line meant for it.
        for closed in ((1,), (0, 1, 2)):
            with self.subTest(closed=closed):
                key_file = self.work / f"key{len(closed)}.pem"
                outcome = self.run_publish("keygen", "--private-key", str(key_file), closed_fds=closed)
                self.assertEqual(outcome.status, 0, outcome.stderr)
                text = key_file.read_text()
                self.assertTrue(text.startswith("-----BEGIN PRIVATE KEY-----\n"), text)
                self.assertTrue(text.endswith("-----END PRIVATE KEY-----\n"), text)

    def test_keygen_never_overwrites_a_file(self):
        key_file = self.work / "key.pem"
        key_file.write_bytes(b"precious")

        outcome = self.run_publish("keygen", "--private-key", str(key_file))

        self.assert_outcome(
            outcome, 1, b"",
            f"Error: {key_file} already exists; a private key file is never overwritten\n".encode(),
        )
        self.assertEqual(key_file.read_bytes(), b"precious")

    def test_release_with_source_date_epoch_is_byte_identical(self):
        make_tree(self.work / "src", {"a.txt": b"a", "bin/run": b"#!/bin/sh\n"}, executables={"bin/run"})
        self.keygen()
        env = {"SOURCE_DATE_EPOCH": "1234567890"}

        for out in ("first", "second"):
            outcome = self.release("src", out, signing_key="signing.pem", env=env)
            self.assertEqual(outcome.status, 0, outcome.stderr)

        first = (self.work / "first/channels/live.json").read_bytes()
        self.assertEqual(first, (self.work / "second/channels/live.json").read_bytes())
        self.assertEqual(json.loads(first)["manifest"]["created_unix"], 1234567890)
        self.assertEqual(sorted(os.listdir(self.work / "first/blobs")),
                         sorted(os.listdir(self.work / "second/blobs")))

    def test_release_without_source_date_epoch_takes_the_clock(self):
        make_tree(self.work / "src", {"a.txt": b"a"})
        before = int(time.time())

        outcome = self.release("src", "out")

        self.assertEqual(outcome.status, 0, outcome.stderr)
        created = json.loads((self.work / "out/channels/live.json").read_bytes())["manifest"]["created_unix"]
        self.assertGreaterEqual(created, before)
        self.assertLessEqual(created, before + 60)

    def test_release_prints_its_summary(self):
        make_tree(self.work / "src", {"a.txt": b"same", "b.txt": b"same", "c.txt": b"other"})

        outcome = self.release("src", "out", version="2.1")

        self.assert_outcome(
            outcome, 0,
            b"new channel 'live': nothing was published to it before\n"
            b"released 'live' version '2.1' to out/channels/live.json\n"
            b"history: out/releases/live/2.1.json\n"
            b"3 files (13 bytes), 2 new blobs (9 bytes)\n"
            b"unsigned: a patcher given a trusted public key will refuse it\n",
            b"",
        )

    def test_symbolic_link_in_the_source_is_refused_and_out_left_alone(self):
        make_tree(self.work / "src", {"a.txt": b"a"})
        os.symlink("a.txt", self.work / "src/link")

        outcome = self.release("src", "out")

        self.assert_outcome(
            outcome, 1, b"", b"Error: src/link is a symbolic link; a release holds only regular files\n"
        )
        self.assertFalse((self.work / "out").exists())

    def test_the_signing_key_in_the_source_is_refused_in_every_form_at_once(self):
        make_tree(self.work / "src", {"a.txt": b"a"})
        self.keygen("src/key.pem")
        key = (self.work / "src/key.pem").read_bytes()
        os.link(self.work / "src/key.pem", self.work / "src/hard.pem")
        (self.work / "src/copy.pem").write_bytes(key)
        # As long as the key but not the key: published as any file.
        (self.work / "src/other.pem").write_bytes(bytes(len(key)))
        os.symlink("a.txt", self.work / "src/link")
        problem = "is the signing key; releasing it would publish the private key\n"

        outcome = self.release("src", "out", signing_key="src/key.pem")

        self.assert_outcome(outcome, 1, b"", (
            "Error: src/copy.pem " + problem + "src/hard.pem " + problem + "src/key.pem " + problem +
            "src/link is a symbolic link; a release holds only regular files\n").encode())
        self.assertFalse((self.work / "out").exists())

    def test_malformed_source_date_epoch_is_an_error(self):
        make_tree(self.work / "src", {"a.txt": b"a"})

        outcome = self.release("src", "out", env={"SOURCE_DATE_EPOCH": "yesterday"})

        self.assert_outcome(
            outcome, 1, b"",
            b"Error: invalid SOURCE_DATE_EPOCH yesterday: expected whole seconds since the Unix epoch\n",
        )
        self.assertFalse((self.work / "out").exists())

    def test_missing_option_is_a_usage_error(self):
        outcome = self.run_publish("release", "--source", "src", "--app-id", "demo", "--channel", "live",
                                   "--release-version", "1")

        self.assert_usage_error(outcome, "--out is required\nRun with --help for more information.\n")

    def test_usage_errors_name_the_unknown_word_and_the_nearest_known_one(self):
        for arguments, message in (
            (("release", "--chanel", "live", "--source", "src"), "unknown option --chanel for release; did you mean --channel?"),
            (("relase", "--out", "o"), "unknown subcommand relase; did you mean release?"),
            (("verify", "--out", "o", "--public-kye", "K"), "unknown option --public-kye for verify; did you mean --public-key?"),
        ):
            with self.subTest(arguments[0]):
                self.assert_usage_error(self.run_publish(*arguments),
                                        message + "\nRun with --help for more information.\n")

    def test_version_and_help_of_each_subcommand(self):
        self.assert_outcome(self.run_publish("--version"), 0, b"ombrel-publish 0.1.0\n", b"")
        for subcommand in ("keygen", "public-key", "release", "verify", "list", "diff", "promote", "rollback", "gc",
                           "push"):
            with self.subTest(subcommand):
                outcome = self.run_publish(subcommand, "--help")
                self.assertEqual((outcome.status, outcome.stderr), (0, b""))
                self.assertIn(f"Usage: ombrel-publish {subcommand} ".encode(), outcome.stdout)

    def test_public_key_of_a_private_key_file_is_the_one_keygen_printed(self):
        public_key = self.keygen("key.pem")

        self.assert_outcome(self.run_publish("public-key", "--private-key", "key.pem"), 0,
                            (public_key + "\n").encode(), b"")

    def test_dry_run_names_what_it_would_write_and_writes_nothing(self):
        make_tree(self.work / "src", {"a.txt": b"a", ".git/HEAD": b"ref", "x.part": b"half"})

        outcome = self.run_publish(
            "release", "--source", "src", "--out", "out", "--app-id", "demo", "--channel", "live",
            "--release-version", "1.0", "--dry-run")

        self.assert_outcome(
            outcome, 0,
            b"skipped  .git/: development leftover or tool state, which installs keep for themselves\n"
            b"skipped  x.part: part file of an interrupted download\n"
            b"new channel 'live': nothing was published to it before\n"
            b"dry run, nothing written: would release 'live' version '1.0' to out/channels/live.json\n"
            b"history: out/releases/live/1.0.json\n"
            b"1 file (1 byte), 1 new blob (1 byte)\n"
            b"unsigned: a patcher given a trusted public key will refuse it\n",
            b"",
        )
        self.assertFalse((self.work / "out").exists())

    def test_every_name_clash_is_listed_at_once_and_case_sensitive_only_lets_them_through(self):
        make_tree(self.work / "src", {"doc/FAQ.html": b"1", "doc/faq.html": b"2", "Lib/a.pm": b"3", "lib/b.pm": b"4"})
        clashes = ("src/doc/FAQ.html and src/doc/faq.html differ only in letter case; a case-insensitive file system "
                   "would take them for one\n"
                   "src/Lib and src/lib differ only in letter case; a case-insensitive file system would take them for one\n")

        refused = self.release("src", "out")

        self.assert_outcome(refused, 1, b"", (
            "Error: " + clashes +
            "(--case-sensitive-only publishes them anyway, for installs on case-sensitive file systems only)\n").encode())
        self.assertFalse((self.work / "out").exists())

        allowed = self.run_publish("release", "--source", "src", "--out", "out", "--app-id", "demo", "--channel",
                                   "live", "--release-version", "1.0", "--case-sensitive-only")

        self.assertEqual(allowed.status, 0, allowed.stderr)
        self.assertTrue(allowed.stdout.startswith(
            "".join("warning: " + line + "\n" for line in clashes.splitlines()).encode()), allowed.stdout)

    def test_list_diff_and_verify_answer_in_json_with_their_usual_exit_status(self):
        public_key = self.keygen()
        make_tree(self.work / "v1", {"a.txt": b"one", "b.txt": b"bee"})
        make_tree(self.work / "v2", {"a.txt": b"two!", "c.txt": b"sea"})
        for version, source in (("1.0", "v1"), ("1.1", "v2")):
            self.assertEqual(self.release(source, "out", version, signing_key="signing.pem").status, 0)

        self.assert_outcome(self.run_publish("list", "--out", "out", "--json"), 0, (
            '{\n  "channels": [\n    {\n      "channel": "live",\n      "app_id": "demo",\n      "version": "1.1",\n'
            '      "files": 2,\n      "bytes": 7,\n      "public_key": "' + public_key + '",\n'
            '      "history": [\n        "1.1",\n        "1.0"\n      ]\n    }\n  ]\n}\n').encode(), b"")
        self.assert_outcome(
            self.run_publish("diff", "--out", "out", "--channel", "live", "--from", "1.0", "--json"), 0,
            b'{\n  "channel": "live",\n  "from": "1.0",\n  "to": "1.1",\n  "added": [\n    "c.txt"\n  ],\n'
            b'  "removed": [\n    "b.txt"\n  ],\n  "changed": [\n    "a.txt"\n  ],\n  "mode_changed": [],\n'
            b'  "download_bytes": 7\n}\n', b"")

        sound = self.run_publish("verify", "--out", "out", "--json")
        self.assert_outcome(sound, 0, (
            '{\n  "channels": [\n    {\n      "channel": "live",\n      "public_key": "' + public_key + '"\n    }\n  ],\n'
            '  "repaired": [],\n  "problems": [],\n  "manifests": 3,\n  "blobs": 4,\n  "blob_bytes": 13,\n'
            '  "sound": true\n}\n').encode(), b"")

        blob = hashlib.sha256(b"two!").hexdigest()
        (self.work / "out/blobs" / blob).unlink()
        unsound = self.run_publish("verify", "--out", "out", "--json")
        self.assertEqual(unsound.status, 1)
        self.assertEqual(unsound.stderr, b"Error: 1 problem in out; a patcher would fail on them\n")
        self.assertEqual(json.loads(unsound.stdout)["problems"],
                         [f"out/blobs/{blob} is missing (named by out/channels/live.json (a.txt))"])
        self.assertFalse(json.loads(unsound.stdout)["sound"])

        repaired = self.run_publish("verify", "--out", "out", "--repair", "--source", "v2", "--json")
        self.assertEqual((repaired.status, repaired.stderr), (0, b""))
        self.assertEqual(json.loads(repaired.stdout)["repaired"], [f"blobs/{blob}"])

    def test_help_goes_to_standard_output(self):
        outcome = self.run_publish("--help")

        self.assertEqual((outcome.status, outcome.stderr), (0, b""))
        self.assertRegex(outcome.stdout.decode(), re.compile(r"^Usage: ombrel-publish .*SUBCOMMAND", re.M))
        self.assertIn(b"keygen", outcome.stdout)
        self.assertIn(b"release", outcome.stdout)


if __name__ == "__main__":
    unittest.main()
