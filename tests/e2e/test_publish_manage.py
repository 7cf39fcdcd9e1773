"""Looking after published releases: verify, the channel guards, promote,
rollback and gc, with nginx on 127.0.0.1 serving OUT and the real patcher
installing what it serves."""

import hashlib
import json
import os
import random
import shutil
import signal
import subprocess
import time
import unittest

from harness import RUN_TIMEOUT_SECONDS
from nginx_server import NginxServer
from publisher import PublishTest, make_tree, publish_binary

V1 = {"readme.txt": b"first\n", "bin/run": b"#!/bin/sh\necho 1\n", "same.bin": b"shared\n"}
V2 = {"readme.txt": b"second\n", "bin/run": b"#!/bin/sh\necho 2\n", "same.bin": b"shared\n"}
V3 = {"readme.txt": b"third\n", "bin/run": b"#!/bin/sh\necho 2\n", "same.bin": b"shared\n"}


def digest(data):
    return hashlib.sha256(data).hexdigest()


class PublishManage(PublishTest):
    def setUp(self):
        super().setUp()
        self.out = self.work / "out"
        self.install = self.work / "install"
        self.public_key = self.keygen()
        self.key = self.work / "signing.pem"
        self.server = self.enterContext(NginxServer(self.out))

    def source(self, name, files):
        root = self.work / name
        make_tree(root, files, executables={"bin/run"})
        return root

    def publish(self, files, version, channel="live", *extra, key=True):
        arguments = ["release", "--source", str(self.source(f"src-{channel}-{version}", files)),
                     "--out", str(self.out), "--app-id", "demo", "--channel", channel,
                     "--release-version", version, *extra]
        if key:
            arguments += ["--signing-key", str(self.key)]
        return self.run_publish(*arguments)

    def patch(self, channel="live", trusted=True):
        arguments = ["--install-dir", str(self.install), "--server", self.server.url,
                     "--channel", channel, "--prune"]
        if trusted:
            arguments += ["--trusted-public-key", self.public_key]
        return self.run_patcher(*arguments)

    def assert_installed(self, outcome, files, version, channel="live"):
        self.assertEqual(outcome.status, 0, outcome.stderr)
        self.assertIn(f"patched '{channel}' to version '{version}'".encode(), outcome.stdout)
        installed = {path.relative_to(self.install).as_posix(): path.read_bytes()
                     for path in self.install.rglob("*")
                     if path.is_file() and ".ombrel-patch" not in path.parts}
        self.assertEqual(installed, files)

    def stop(self, process):
        if process.poll() is None:
            os.kill(process.pid, signal.SIGKILL)
            process.wait(timeout=RUN_TIMEOUT_SECONDS)

    def verify(self, *extra):
        return self.run_publish("verify", "--out", str(self.out), "--public-key", self.public_key, *extra)

    def test_a_release_killed_anywhere_leaves_the_channel_on_a_whole_release(self):
        self.assertEqual(self.publish(V1, "1.0").status, 0)
        published = self.work / "out-1.0"
        shutil.copytree(self.out, published)
        v2 = dict(V2, **{f"data/{n:03}.bin": hashlib.sha512(str(n).encode()).digest() * 400 for n in range(600)})
        source = self.source("src-big", v2)

        def release_into(out):
            return ["release", "--source", str(source), "--out", str(out), "--app-id", "demo",
                    "--channel", "live", "--release-version", "2.0", "--signing-key", str(self.key)]

        # Each attempt starts again from the published 1.0, so the kills land
        # all over one release: blobs, their sync, the manifests, the switch,
        # however fast this build runs one.
        shutil.copytree(published, self.work / "out-timed")
        started = time.monotonic()
        timed = self.run_publish(*release_into(self.work / "out-timed"))
        duration = time.monotonic() - started
        self.assertEqual(timed.status, 0, timed.stderr)

        def served():
            return json.loads((self.out / "channels/live.json").read_bytes())["manifest"]["version"]

        def kill_when(ready):
            """Runs the release into a fresh copy of 1.0, kills it once
            `ready()` holds (or lets it end first), and checks what is left."""
            shutil.rmtree(self.out)
            shutil.copytree(published, self.out)
            process = subprocess.Popen([publish_binary(), *release_into(self.out)], cwd=self.work,
                                       env={"PATH": os.environ.get("PATH", "/bin")}, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.addCleanup(self.stop, process)
            deadline = time.monotonic() + RUN_TIMEOUT_SECONDS
            while process.poll() is None and not ready() and time.monotonic() < deadline:
                time.sleep(0.001)
            if process.poll() is None:
                os.kill(process.pid, signal.SIGKILL)
            status = process.wait(timeout=RUN_TIMEOUT_SECONDS)
            self.assertIn(status, (0, -signal.SIGKILL))
            outcome = (status, served())
            checked = self.verify()
            self.assertEqual(checked.status, 0, checked.stdout + checked.stderr)
            self.assert_installed(self.patch(), V1 if outcome[1] == "1.0" else v2, outcome[1])
            return outcome

        # Kills at random moments of one release, however fast this build
        # runs one: wherever a kill lands, the channel serves a whole release.
        delays = random.Random(11)
        for _ in range(30):
            until = time.monotonic() + delays.uniform(0.0, 1.2 * duration)
            kill_when(lambda: time.monotonic() >= until)
        # And on both sides of the switch for certain: at once, before any
        # work, and as soon as the new channel manifest is in place.
        self.assertEqual(kill_when(lambda: True), (-signal.SIGKILL, "1.0"))
        self.assertEqual(kill_when(lambda: served() == "2.0")[1], "2.0")

    def test_corrupted_blob_is_found_by_verify_and_replaced_by_the_next_release(self):
        self.assertEqual(self.publish(V1, "1.0").status, 0)
        blob = self.out / "blobs" / digest(V1["readme.txt"])
        blob.write_bytes(b"FIRST\n")
        self.assertEqual(self.patch().status, 1)

        found = self.verify()

        self.assertEqual(found.status, 1)
        self.assertIn(f"problem: {blob} holds 6 bytes, as it should, but not the contents its SHA-256 name "
                      "promises".encode(), found.stdout)
        # The channel and its history name the blob; it is one problem.
        self.assertTrue(found.stdout.endswith(b"checked 2 manifests and 3 blobs (30 bytes): 1 problem\n"),
                        found.stdout)
        self.assertEqual(found.stderr, f"Error: 1 problem in {self.out}; a patcher would fail on them\n".encode())

        repaired = self.publish(V1, "1.0.1")
        self.assertEqual(repaired.status, 0, repaired.stderr)
        self.assertIn(f"repair   blobs/{digest(V1['readme.txt'])}: its contents did not match its name\n".encode(),
                      repaired.stdout)
        self.assertEqual(self.verify().status, 0)
        self.assert_installed(self.patch(), V1, "1.0.1")

    def test_verify_repair_writes_damaged_blobs_again_from_the_source_and_no_manifest(self):
        self.assertEqual(self.publish(V1, "1.0").status, 0)
        blob = self.out / "blobs" / digest(V1["readme.txt"])
        blob.write_bytes(b"FIRST\n")
        manifests = {path: path.read_bytes() for path in self.out.rglob("*.json")}

        repaired = self.verify("--repair", "--source", str(self.work / "src-live-1.0"))

        self.assertEqual(repaired.status, 0, repaired.stdout + repaired.stderr)
        self.assertIn(f"repair   blobs/{blob.name}: written again from {self.work / 'src-live-1.0'}\n".encode(),
                      repaired.stdout)
        self.assertTrue(repaired.stdout.endswith(b": all sound\n"), repaired.stdout)
        self.assertEqual({path: path.read_bytes() for path in self.out.rglob("*.json")}, manifests)
        self.assert_installed(self.patch(), V1, "1.0")

    def test_a_fifo_or_a_link_to_an_endless_device_in_out_is_named_and_never_read(self):
        self.assertEqual(self.publish(V1, "1.0").status, 0)
        blob = self.out / "blobs" / digest(V1["readme.txt"])
        served = self.out / "channels/live.json"
        history = self.out / "releases/live/1.0.json"
        copy = self.work / "copy.json"
        copy.write_bytes(history.read_bytes())
        # A link to a sound copy: followed, it would pass.
        plants = [(blob, os.mkfifo), (blob, lambda path: os.symlink("/dev/zero", path)),
                  (served, os.mkfifo), (history, os.mkfifo), (history, lambda path: os.symlink(copy, path))]
        for path, plant in plants:
            with self.subTest(path=path.relative_to(self.out), plant=plant):
                kept = path.read_bytes()
                path.unlink()
                plant(path)

                found = self.verify()

                path.unlink()
                path.write_bytes(kept)
                self.assertEqual(found.status, 1, found.stderr)
                self.assertIn(f"problem: {path} is not a regular file".encode(), found.stdout)
        self.assertEqual(self.verify().status, 0)

    def test_each_guard_refuses_and_its_own_override_publishes(self):
        other_key = self.keygen("other.pem")
        overrides = ["--allow-not-newer", "--allow-unsigned", "--allow-app-id-change", "--rotate-key",
                     "--allow-new-unsigned-channel"]
        guards = [
            ("unsigned over signed", dict(version="2.0", key=None), "--allow-unsigned",
             "channel 'live' is signed and this release is not: patchers that trust its key would refuse every update"),
            # Past its guard, the history refuses a second build of the version.
            ("same version", dict(version="1.0.0", history_holds="1.0"), "--allow-not-newer",
             "version '1.0.0' is not newer than '1.0', the version channel 'live' serves "
             "('1.0.0' and '1.0' are the same version: a leading v, leading zeros and trailing zero parts do not count)"),
            ("older version", dict(version="0.1"), "--allow-not-newer",
             "version '0.1' is not newer than '1.0', the version channel 'live' serves "
             "(0 comes before 1: numbers compare as numbers)"),
            ("empty version", dict(version=""), "--allow-not-newer", "the release version is empty"),
            ("other app id", dict(version="2.0", app_id="other"), "--allow-app-id-change",
             "channel 'live' belongs to app id 'demo', not 'other'"),
            ("other signing key", dict(version="2.0", key="other.pem"), "--rotate-key",
             f"channel 'live' is signed by public key {self.public_key} and this release by {other_key}: "
             "a patcher trusts exactly one key, so every client given the old one would refuse every update "
             "until it is given the new one"),
            ("mistyped channel", dict(version="2.0", key=None, channel="lvie"), "--allow-new-unsigned-channel",
             "channel 'lvie' is new and would be unsigned while other channels in OUT are signed (live): "
             "patchers that trust a key would refuse it"),
        ]
        for name, attempt, override, problem in guards:
            with self.subTest(name):
                self.out = self.work / ("out-" + name.replace(" ", "-"))
                self.assertEqual(self.publish(V1, "1.0").status, 0)
                channel = self.out / f"channels/{attempt.get('channel', 'live')}.json"
                before = sorted(path.relative_to(self.out) for path in self.out.rglob("*"))
                arguments = ["release", "--source", str(self.source("guard-src", V2)), "--out", str(self.out),
                             "--app-id", attempt.get("app_id", "demo"), "--channel", attempt.get("channel", "live"),
                             "--release-version", attempt["version"]]
                key = attempt.get("key", "signing.pem")
                if key is not None:
                    arguments += ["--signing-key", str(self.work / key)]

                refused = self.run_publish(*arguments, *(o for o in overrides if o != override))

                self.assert_outcome(refused, 1, b"",
                                    f"Error: refused: {problem} ({override} publishes it anyway)\n".encode())
                self.assertEqual(sorted(path.relative_to(self.out) for path in self.out.rglob("*")), before)

                passed = self.run_publish(*arguments, override)

                if "history_holds" in attempt:
                    held = attempt["history_holds"]
                    self.assert_outcome(passed, 1, b"", (
                        f"Error: {self.out}/releases/live/{held}.json already holds release '{held}', the same "
                        f"version as '{attempt['version']}' in the version order; a history entry is never "
                        "overwritten (publish it under a new version)\n").encode())
                    self.assertEqual(sorted(path.relative_to(self.out) for path in self.out.rglob("*")), before)
                    continue
                self.assertEqual(passed.status, 0, passed.stderr)
                self.assertIn(f"warning: {problem} (passed over with {override})\n".encode(), passed.stdout)
                served = json.loads(channel.read_bytes())["manifest"]
                self.assertEqual(served["files"]["readme.txt"]["sha256"], digest(V2["readme.txt"]))

        # The last OUT is the one nginx serves: its release past the version guard installs.
        self.out = self.work / "out"
        self.assertEqual(self.publish(V1, "1.0").status, 0)
        self.assertEqual(self.publish(V2, "0.5", "live", "--allow-not-newer").status, 0)
        self.assert_installed(self.patch(), V2, "0.5")

    def test_a_key_change_through_an_unsigned_release_is_refused_naming_the_last_key(self):
        other_key = self.keygen("other.pem")
        self.assertEqual(self.publish(V1, "1.0").status, 0)
        self.assertEqual(self.publish(V2, "1.1", "live", "--allow-unsigned", key=False).status, 0)
        problem = (f"channel 'live' was last signed by public key {self.public_key} (version '1.0') and this "
                   f"release by {other_key}: a patcher trusts exactly one key, so every client given the old "
                   "one would refuse every update until it is given the new one")
        arguments = ["release", "--source", str(self.source("other-key", V3)), "--out", str(self.out), "--app-id",
                     "demo", "--channel", "live", "--release-version", "1.2", "--signing-key",
                     str(self.work / "other.pem")]

        refused = self.run_publish(*arguments)

        self.assert_outcome(refused, 1, b"", f"Error: refused: {problem} (--rotate-key publishes it anyway)\n".encode())
        # Signed again by the key the clients hold, it needs no override.
        self.assertEqual(self.publish(V3, "1.2").status, 0)
        rotated = self.run_publish(*arguments[:-3], "1.3", "--signing-key", str(self.work / "other.pem"),
                                   "--rotate-key")
        self.assertEqual(rotated.status, 0, rotated.stderr)
        self.assertIn(f"warning: channel 'live' is signed by public key {self.public_key}".encode(), rotated.stdout)

    def test_a_new_channel_is_announced(self):
        created = self.publish(V1, "1.0", "beta")
        self.assertEqual(created.status, 0, created.stderr)
        self.assertIn(b"new channel 'beta': nothing was published to it before\n", created.stdout)
        again = self.publish(V2, "1.1", "beta")
        self.assertEqual(again.status, 0, again.stderr)
        self.assertNotIn(b"new channel", again.stdout)
        promoted = self.run_publish("promote", "--out", str(self.out), "--from", "beta", "--to", "live",
                                    "--signing-key", str(self.key))
        self.assertEqual(promoted.status, 0, promoted.stderr)
        self.assertIn(b"new channel 'live': nothing was published to it before\n", promoted.stdout)

    def test_promote_and_rollback_serve_manifests_the_patcher_trusts(self):
        self.assertEqual(self.publish(V1, "1.0").status, 0)
        self.assertEqual(self.publish(V2, "2.0", "beta").status, 0)
        self.assert_installed(self.patch(), V1, "1.0")

        unsigned = self.run_publish("promote", "--out", str(self.out), "--from", "beta", "--to", "live")
        self.assertEqual(unsigned.status, 1)
        self.assertIn(b"--signing-key is missing", unsigned.stderr)

        promoted = self.run_publish("promote", "--out", str(self.out), "--from", "beta", "--to", "live",
                                    "--signing-key", str(self.key))

        self.assertEqual(promoted.status, 0, promoted.stderr)
        self.assertIn(b"promoted 'live' to version '2.0'", promoted.stdout)
        self.assert_installed(self.patch(), V2, "2.0")

        listing = self.run_publish("list", "--out", str(self.out))
        self.assertEqual(listing.status, 0, listing.stderr)
        self.assertIn(f"live: app 'demo' version '2.0', 3 files, 31 bytes, signed by {self.public_key}\n"
                      "  history: '2.0' '1.0'\n".encode(), listing.stdout)

        diff = self.run_publish("diff", "--out", str(self.out), "--channel", "live", "--from", "1.0")
        self.assert_outcome(diff, 0,
                            b"changed  bin/run\nchanged  readme.txt\n"
                            b"'1.0' -> '2.0': 0 added, 0 removed, 2 changed, 0 execute flags changed; "
                            b"an update downloads 24 bytes\n", b"")

        rolled = self.run_publish("rollback", "--out", str(self.out), "--channel", "live", "--to", "1.0")

        self.assertEqual(rolled.status, 0, rolled.stderr)
        self.assertEqual((self.out / "channels/live.json").read_bytes(),
                         (self.out / "releases/live/1.0.json").read_bytes())
        self.assert_installed(self.patch(), V1, "1.0")
        self.assertEqual(self.verify().status, 0)

    def test_gc_follows_no_link_where_out_keeps_a_directory_and_removes_nothing(self):
        def blobs_elsewhere(victim):
            shutil.move(self.out / "blobs", victim)
            os.symlink(victim, self.out / "blobs")
            return self.out / "blobs"

        def link_at(relative):
            def plant(victim):
                victim.mkdir()
                os.symlink(victim, self.out / relative)
                return self.out / relative
            return plant

        for name, plant in (("retired channel", link_at("retired/evil")), ("blobs", blobs_elsewhere),
                            ("history channel", link_at("releases/evil"))):
            with self.subTest(name):
                self.out = self.work / ("out-" + name.replace(" ", "-"))
                self.assertEqual(self.publish(V1, "1.0").status, 0)
                self.assertEqual(self.publish(V2, "2.0").status, 0)
                (self.out / "retired").mkdir(exist_ok=True)
                (self.out / "releases").mkdir(exist_ok=True)
                victim = self.work / ("victim-" + name.replace(" ", "-"))
                link = plant(victim)
                (victim / "precious.tmp").write_bytes(b"not OUT's\n")
                before = sorted(path.relative_to(self.work) for path in self.work.rglob("*"))

                collected = self.run_publish("gc", "--out", str(self.out), "--keep", "1", "--grace-hours", "0")

                self.assert_outcome(collected, 1, b"", (
                    f"Error: {link} is a symbolic link where OUT keeps a directory; gc follows none, "
                    "so nothing was removed\n").encode())
                self.assertEqual(sorted(path.relative_to(self.work) for path in self.work.rglob("*")), before)

    def test_gc_removes_exactly_the_unreferenced_blobs(self):
        for files, version in ((V1, "1.0"), (V2, "1.1"), (V3, "1.2")):
            self.assertEqual(self.publish(files, version).status, 0)
        stray = self.out / "blobs" / (digest(b"killed") + ".tmp")
        stray.write_bytes(b"kil")
        only_in_old = {digest(V1["readme.txt"]), digest(V1["bin/run"]), digest(V2["readme.txt"])}
        blobs_before = {path.name for path in (self.out / "blobs").iterdir()}

        rehearsal = self.run_publish("gc", "--out", str(self.out), "--keep", "1", "--grace-hours", "0", "--dry-run")
        self.assertEqual(rehearsal.status, 0, rehearsal.stderr)
        self.assertEqual({path.name for path in (self.out / "blobs").iterdir()}, blobs_before)

        collected = self.run_publish("gc", "--out", str(self.out), "--keep", "1", "--grace-hours", "0")

        self.assertEqual(collected.status, 0, collected.stderr)
        self.assertEqual({path.name for path in (self.out / "blobs").iterdir()},
                         blobs_before - only_in_old - {stray.name})
        self.assertEqual(sorted(path.name for path in (self.out / "releases/live").iterdir()), ["1.2.json"])
        self.assertTrue(collected.stdout.endswith(
            b"removed 2 history manifests, 2 replaced channel manifests, 3 blobs (30 bytes) and 1 temporary files\n"),
            collected.stdout)
        self.assert_installed(self.patch(), V3, "1.2")
        self.assertEqual(self.verify().status, 0)


if __name__ == "__main__":
    unittest.main()
