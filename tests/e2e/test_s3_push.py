"""ombrel-publish push against a real Ceph object gateway on 127.0.0.1, and
ombrel-patcher installing from the bucket's public address."""

import hashlib
import json
import os
import signal
import subprocess
import sys
import time
import unittest
import urllib.error
import urllib.request
import uuid
from pathlib import Path

from harness import RUN_TIMEOUT_SECONDS
from publisher import PublishTest, make_tree, publish_binary

SUPPORT = Path(__file__).resolve().parents[1] / "support"
sys.path.insert(0, str(SUPPORT))
from ceph_cluster import CephCluster  # noqa: E402

CLUSTER = None
# Bounded wait for the aging proxy to write its port file.
PROXY_START_ATTEMPTS = 200
BIG = bytes(range(256)) * 1200
FILES = {
    "readme.txt": b"hello\n",
    "data/big.bin": BIG,
    "data/we ird+#?%.txt": b"odd name\n",
    "levels/one.bin": b"one" * 1000,
    "levels/two.bin": b"two" * 1000,
    "levels/three.bin": b"three" * 1000,
}
# Space, "+", "#", "?" and "%" in the label reach the key of its history manifest.
ODD_VERSION = "1.0 +b#?%"


def setUpModule():
    global CLUSTER
    CLUSTER = CephCluster().start()


def tearDownModule():
    if CLUSTER is not None:
        CLUSTER.stop()


def anonymous_get(address):
    """(status, headers, body) of a GET without credentials."""
    try:
        with urllib.request.urlopen(address, timeout=RUN_TIMEOUT_SECONDS) as answer:
            return answer.status, dict(answer.headers), answer.read()
    except urllib.error.HTTPError as error:
        return error.code, dict(error.headers), error.read()


class S3PushCase(PublishTest):
    """A release of `files` in OUT and a bucket of its own, and the ways to
    push it and look at what the bucket then serves."""

    files = FILES

    def setUp(self):
        super().setUp()
        self.bucket = "b" + uuid.uuid4().hex[:12]
        CLUSTER.make_bucket(self.bucket)
        self.source = self.work / "source"
        self.out = self.work / "out"
        make_tree(self.source, self.files)
        self.assertEqual(self.release(self.source, self.out, version=ODD_VERSION).status, 0)
        self.public = f"{CLUSTER.endpoint}/{self.bucket}/game"

    def credentials(self, secret=None):
        return {"AWS_ACCESS_KEY_ID": CLUSTER.access_key,
                "AWS_SECRET_ACCESS_KEY": secret or CLUSTER.secret_key,
                "HOME": str(self.work)}

    def push_arguments(self, *extra):
        return ["push", "--out", str(self.out), f"s3://{self.bucket}/game", "--endpoint", CLUSTER.endpoint,
                "--public-read", *extra]

    def push(self, *extra, secret=None):
        return self.run_publish(*self.push_arguments(*extra), env=self.credentials(secret))

    def put_directly(self, key, body):
        """Stores an object below the prefix with curl, as another tool would."""
        subprocess.run(["curl", "-sS", "--fail", "-X", "PUT", "--aws-sigv4", f"aws:amz:{CLUSTER.region}:s3",
                        "--user", f"{CLUSTER.access_key}:{CLUSTER.secret_key}", "-H",
                        f"x-amz-content-sha256: {hashlib.sha256(body).hexdigest()}", "-H",
                        "x-amz-acl: public-read", "--data-binary", "@-", f"{self.public}/{key}"],
                       input=body, check=True, timeout=RUN_TIMEOUT_SECONDS)

    def uploads(self, outcome):
        return [line for line in outcome.stdout.decode().splitlines() if line.startswith("upload   ")]

    def manifest(self, channel="live"):
        return json.loads((self.out / "channels" / f"{channel}.json").read_bytes())

    def named_blobs(self, document):
        manifest = document.get("manifest", document)
        return {entry["sha256"] for entry in manifest["files"].values()}

    def assert_installs(self, install):
        outcome = self.run_patcher("--install-dir", str(install), "--server", self.public)
        self.assertEqual(outcome.status, 0, outcome.stderr)
        for relative, data in self.files.items():
            self.assertEqual((install / relative).read_bytes(), data, relative)
        return outcome


class S3PushTest(S3PushCase):

    def test_push_installs_byte_for_byte_resuming_a_cut_download_and_a_second_push_uploads_nothing(self):
        first = self.push()
        self.assertEqual(first.status, 0, first.stderr)
        keys = [line.split("   ", 1)[1] for line in self.uploads(first)]
        self.assertEqual(keys[-1], "channels/live.json")
        self.assertIn("releases/live/1.0 +b#?%25.json", keys)
        self.assertEqual(len(keys), len(FILES) + 2)

        # A cut download left the first half of the big file behind.
        digest = hashlib.sha256(BIG).hexdigest()
        install = self.work / "install"
        (install / "data").mkdir(parents=True)
        (install / "data" / f"big.bin.{digest[:12]}.part").write_bytes(BIG[: len(BIG) // 2])
        outcome = self.assert_installs(install)
        self.assertIn(f"downloaded {len(BIG)} bytes ({len(BIG) - len(BIG) // 2} this run)".encode(), outcome.stdout)

        second = self.push()
        self.assertEqual(second.status, 0, second.stderr)
        self.assertEqual(self.uploads(second), [])
        self.assertTrue(second.stdout.endswith(f"uploaded 0 objects (0 bytes), {len(FILES) + 2} already in place\n".encode()),
                        second.stdout)

    def test_an_old_blob_in_the_bucket_that_no_manifest_there_names_is_uploaded_again(self):
        # A gc running beside this push may remove such a blob at any moment
        # once it is past its grace period; uploading it again makes it
        # young, which keeps it. Listed through the aging proxy, it looks
        # years old.
        orphan = hashlib.sha256(FILES["levels/one.bin"]).hexdigest()
        self.put_directly(f"blobs/{orphan}", FILES["levels/one.bin"])
        first = self.run_publish("push", "--out", str(self.out), f"s3://{self.bucket}/game", "--endpoint",
                                 self.start_aging_proxy(), env=self.credentials())
        self.assertEqual(first.status, 0, first.stderr)
        self.assertIn(f"upload   blobs/{orphan}", self.uploads(first))
        # Once the manifests naming it are in place, it counts as in place.
        self.assertEqual(self.uploads(self.push()), [])

    def test_a_remote_blob_overwritten_with_zeros_of_its_size_is_uploaded_again(self):
        # Its key and size still match; only its ETag tells it apart, against
        # the MD5 recorded when it was sent, or read from OUT when none is.
        digest = hashlib.sha256(BIG).hexdigest()
        record = self.out / ".ombrel-publish" / "blob-md5"
        for how in ("recorded", "no record", "damaged record"):
            with self.subTest(how=how):
                self.bucket = "e" + uuid.uuid4().hex[:12]
                CLUSTER.make_bucket(self.bucket)
                self.public = f"{CLUSTER.endpoint}/{self.bucket}/game"
                first = self.push()
                self.assertEqual(first.status, 0, first.stderr)
                self.put_directly(f"blobs/{digest}", bytes(len(BIG)))
                if how == "no record":
                    record.unlink()
                elif how == "damaged record":
                    record.write_bytes(record.read_bytes()[:-5])
                again = self.push()
                self.assertEqual(again.status, 0, again.stderr)
                self.assertEqual(self.uploads(again), [f"upload   blobs/{digest}"])
                warnings = [line for line in again.stdout.decode().splitlines() if line.startswith("warning: ")]
                self.assertEqual(len(warnings), 1 if how == "damaged record" else 0, warnings)
                self.assert_installs(self.work / f"install-{how}")
                self.assertEqual(self.uploads(self.push()), [])

    def test_public_read_on_a_later_push_opens_the_objects_already_in_place(self):
        private = self.run_publish("push", "--out", str(self.out), f"s3://{self.bucket}/game", "--endpoint",
                                   CLUSTER.endpoint, env=self.credentials())
        self.assertEqual(private.status, 0, private.stderr)
        blob = hashlib.sha256(FILES["readme.txt"]).hexdigest()
        for key in ("channels/live.json", f"blobs/{blob}"):
            self.assertEqual(anonymous_get(f"{self.public}/{key}")[0], 403, key)

        opened = self.push()
        self.assertEqual(opened.status, 0, opened.stderr)
        self.assertEqual(self.uploads(opened), [])
        self.assertTrue(opened.stdout.endswith(f"{len(FILES) + 2} already in place, of which it made "
                                               f"{len(FILES) + 2} public-read\n".encode()), opened.stdout)
        for key in ("channels/live.json", f"blobs/{blob}"):
            self.assertEqual(anonymous_get(f"{self.public}/{key}")[0], 200, key)
        self.assert_installs(self.work / "install")
        self.assertNotIn(b"public-read", self.push().stdout)

    def test_gzip_manifests_are_stored_encoded_and_install(self):
        outcome = self.push("--gzip-manifests")
        self.assertEqual(outcome.status, 0, outcome.stderr)
        status, headers, body = anonymous_get(f"{self.public}/channels/live.json")
        self.assertEqual(status, 200)
        self.assertEqual(headers.get("Content-Encoding"), "gzip")
        self.assertEqual(headers.get("Cache-Control"), "no-cache")
        self.assertEqual(body[:2], b"\x1f\x8b")
        self.assert_installs(self.work / "install")
        again = self.push("--gzip-manifests")
        self.assertEqual(self.uploads(again), [], "compression must give the same bytes each time")

    def test_push_killed_after_each_upload_never_exposes_a_manifest_without_its_blobs(self):
        for killed_after in (1, 3, len(FILES), len(FILES) + 1):
            with self.subTest(killed_after=killed_after):
                self.bucket = "k" + uuid.uuid4().hex[:12]
                CLUSTER.make_bucket(self.bucket)
                self.public = f"{CLUSTER.endpoint}/{self.bucket}/game"
                environment = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), **self.credentials()}
                process = subprocess.Popen([publish_binary(), *self.push_arguments("--jobs", "1")], cwd=self.work,
                                           env=environment, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                           stderr=subprocess.DEVNULL)
                confirmed = []
                try:
                    for _ in range(killed_after):
                        line = process.stdout.readline()
                        self.assertTrue(line.startswith(b"upload   "))
                        confirmed.append(line)
                    process.send_signal(signal.SIGKILL)
                finally:
                    process.wait(timeout=RUN_TIMEOUT_SECONDS)
                    process.stdout.close()
                status, _, body = anonymous_get(f"{self.public}/channels/live.json")
                if status == 200:
                    for digest in self.named_blobs(json.loads(body)):
                        self.assertEqual(anonymous_get(f"{self.public}/blobs/{digest}")[0], 200, digest)
                else:
                    self.assertIn(status, (403, 404))
                finished = self.push()
                self.assertEqual(finished.status, 0, finished.stderr)
                # What the killed push had confirmed is not sent again: a
                # blob it stored is young, which guards it from a gc as well
                # as a manifest naming it would.
                resent = [line for line in finished.stdout.splitlines(keepends=True) if line in confirmed]
                self.assertEqual(resent, [], finished.stdout)
                self.assert_installs(self.work / f"install-{killed_after}")

    def test_damaged_local_blob_is_refused_and_never_uploaded(self):
        digest = hashlib.sha256(FILES["levels/two.bin"]).hexdigest()
        blob = self.out / "blobs" / digest
        blob.chmod(0o644)
        blob.write_bytes(b"TWO" + FILES["levels/two.bin"][3:])
        outcome = self.push("--jobs", "1")
        self.assertEqual(outcome.status, 1)
        actual = hashlib.sha256(blob.read_bytes()).hexdigest()
        self.assertIn(f"blobs/{digest} is damaged: its contents hash to {actual}, not to its name; "
                      "not uploaded".encode(), outcome.stderr)
        self.assertIn(b"push stopped after uploading", outcome.stderr)
        self.assertNotEqual(anonymous_get(f"{self.public}/blobs/{digest}")[0], 200)
        self.assertNotEqual(anonymous_get(f"{self.public}/channels/live.json")[0], 200)

    def test_wrong_credentials_fail_clearly_without_showing_the_secret(self):
        wrong = "wrongSecretKey/ShouldNeverBeShown+0000000"
        outcome = self.push(secret=wrong)
        self.assertEqual(outcome.status, 1)
        self.assertIn(b"status 403: SignatureDoesNotMatch", outcome.stderr)
        for shown in (outcome.stdout, outcome.stderr):
            self.assertNotIn(wrong.encode(), shown)
            self.assertNotIn(CLUSTER.secret_key.encode(), shown)

    def test_dry_run_lists_what_would_go_and_uploads_nothing(self):
        outcome = self.push("--dry-run")
        self.assertEqual(outcome.status, 0, outcome.stderr)
        lines = outcome.stdout.decode().splitlines()
        self.assertEqual(lines[-2], "would upload channels/live.json")
        self.assertEqual(len([line for line in lines if line.startswith("would upload ")]), len(FILES) + 2)
        self.assertTrue(lines[-1].startswith("dry run, nothing uploaded: would upload 8 objects ("), lines[-1])
        self.assertNotEqual(anonymous_get(f"{self.public}/channels/live.json")[0], 200)

    def test_unreachable_store_fails_naming_what_it_tried(self):
        from ceph_cluster import free_port
        port = free_port()
        outcome = self.run_publish("push", "--out", str(self.out), f"s3://{self.bucket}/game", "--endpoint",
                                   f"http://127.0.0.1:{port}", env=self.credentials())
        self.assertEqual(outcome.status, 1)
        self.assertTrue(outcome.stderr.startswith(f"Error: list s3://{self.bucket}/game/\n".encode()), outcome.stderr)
        self.assertIn(f"127.0.0.1 port {port}".encode(), outcome.stderr)

    def test_credentials_from_a_named_profile_of_the_shared_file(self):
        credentials = self.work / "credentials"
        credentials.write_text(f"[default]\naws_access_key_id = nobody\naws_secret_access_key = nothing\n"
                               f"[ci]\naws_access_key_id = {CLUSTER.access_key}\n"
                               f"aws_secret_access_key = {CLUSTER.secret_key}\n")
        outcome = self.run_publish(*self.push_arguments("--profile", "ci"),
                                   env={"AWS_SHARED_CREDENTIALS_FILE": str(credentials), "HOME": str(self.work)})
        self.assertEqual(outcome.status, 0, outcome.stderr)

    def test_remote_gc_keeps_every_named_blob_and_removes_an_old_unnamed_one(self):
        first = self.push()
        self.assertEqual(first.status, 0, first.stderr)
        named = self.named_blobs(self.manifest())
        # A second release drops a file: the history manifest still names its blob.
        (self.source / "levels" / "three.bin").unlink()
        self.assertEqual(self.release(self.source, self.out, version="2.0").status, 0)
        stray = b"named by nothing"
        stray_digest = hashlib.sha256(stray).hexdigest()
        self.put_directly(f"blobs/{stray_digest}", stray)

        within_grace = self.push("--gc")
        self.assertEqual(within_grace.status, 0, within_grace.stderr)
        self.assertIn(b"removed 0 blobs (0 bytes); kept 1 unnamed blobs younger than the grace period",
                      within_grace.stdout)
        self.assertEqual(anonymous_get(f"{self.public}/blobs/{stray_digest}")[0], 200)

        past_grace = self.push("--gc", "--grace-hours", "0")
        self.assertEqual(past_grace.status, 0, past_grace.stderr)
        self.assertIn(f"remove   blobs/{stray_digest}\n".encode(), past_grace.stdout)
        self.assertIn(f"removed 1 blobs ({len(stray)} bytes)".encode(), past_grace.stdout)
        self.assertNotEqual(anonymous_get(f"{self.public}/blobs/{stray_digest}")[0], 200)
        for digest in named | self.named_blobs(self.manifest()):
            self.assertEqual(anonymous_get(f"{self.public}/blobs/{digest}")[0], 200, digest)

    def test_remote_gc_dry_run_counts_the_manifests_the_push_would_put_in_place(self):
        self.assertEqual(self.push().status, 0)
        # Stored by another tool before the release that names it reached the bucket.
        added = b"added in 2.0"
        added_digest = hashlib.sha256(added).hexdigest()
        self.put_directly(f"blobs/{added_digest}", added)
        stray = b"named by nothing"
        stray_digest = hashlib.sha256(stray).hexdigest()
        self.put_directly(f"blobs/{stray_digest}", stray)
        (self.source / "levels" / "added.bin").write_bytes(added)
        self.assertEqual(self.release(self.source, self.out, version="2.0").status, 0)

        dry = self.push("--gc", "--grace-hours", "0", "--dry-run")
        self.assertEqual(dry.status, 0, dry.stderr)
        self.assertIn(f"would remove blobs/{stray_digest}\n".encode(), dry.stdout)
        self.assertNotIn(f"blobs/{added_digest}\n".encode(), dry.stdout.split(b"dry run, nothing uploaded")[1])
        real = self.push("--gc", "--grace-hours", "0")
        self.assertEqual(real.status, 0, real.stderr)
        self.assertEqual([line for line in real.stdout.splitlines() if line.startswith(b"remove   ")],
                         [f"remove   blobs/{stray_digest}".encode()])

    def start_aging_proxy(self):
        port_file = self.work / "proxy.port"
        process = subprocess.Popen([sys.executable, str(SUPPORT / "aging_proxy.py"), "--upstream-port",
                                    str(CLUSTER.rgw_port), "--port-file", str(port_file)])
        self.addCleanup(lambda: (process.kill(), process.wait()))
        for _ in range(PROXY_START_ATTEMPTS):
            if port_file.exists():
                return f"http://127.0.0.1:{port_file.read_text()}"
            self.assertIsNone(process.poll(), "the aging proxy did not start")
            time.sleep(0.05)
        self.fail("the aging proxy did not write its port")

    def test_remote_gc_keeps_a_blob_stored_again_since_the_listing(self):
        self.assertEqual(self.push().status, 0)
        stray = b"named by nothing"
        stray_digest = hashlib.sha256(stray).hexdigest()
        self.put_directly(f"blobs/{stray_digest}", stray)
        # Listed through the proxy, the blob looks years old; asked for alone,
        # it is as young as it is.
        endpoint = self.start_aging_proxy()
        outcome = self.run_publish("push", "--out", str(self.out), f"s3://{self.bucket}/game", "--endpoint",
                                   endpoint, "--gc", env=self.credentials())
        self.assertEqual(outcome.status, 0, outcome.stderr)
        self.assertIn(b"removed 0 blobs (0 bytes); kept 1 unnamed blobs younger than the grace period",
                      outcome.stdout)
        self.assertEqual(anonymous_get(f"{self.public}/blobs/{stray_digest}")[0], 200)

    def test_remote_gc_removes_nothing_when_a_manifest_there_cannot_be_read(self):
        self.assertEqual(self.push().status, 0)
        stray = b"named by nothing"
        stray_digest = hashlib.sha256(stray).hexdigest()
        self.put_directly(f"blobs/{stray_digest}", stray)
        self.put_directly("channels/broken.json", b"{not json")
        outcome = self.push("--gc", "--grace-hours", "0")
        self.assertEqual(outcome.status, 1)
        self.assertIn(f"read s3://{self.bucket}/game/channels/broken.json; nothing was removed".encode(),
                      outcome.stderr)
        self.assertEqual(anonymous_get(f"{self.public}/blobs/{stray_digest}")[0], 200)


# Above the release's default --delta-min-size, so the release writes its chunk
# index; varied bytes, so its chunks vary too.
HUGE = b"".join(hashlib.sha256(i.to_bytes(4, "big")).digest() for i in range(48 * 1024))
HUGE_DIGEST = hashlib.sha256(HUGE).hexdigest()
INDEX_KEY = f"blobs/{HUGE_DIGEST}.chunks"


class S3PushChunkIndexTest(S3PushCase):
    files = {**FILES, "data/huge.bin": HUGE}
    # Every blob, the big one's index, one history manifest, one channel manifest.
    objects = len(files) + 3

    def local_index(self):
        return self.out / "blobs" / f"{HUGE_DIGEST}.chunks"

    def uploaded_keys(self, outcome):
        self.assertEqual(outcome.status, 0, outcome.stderr)
        return [line.split("   ", 1)[1] for line in self.uploads(outcome)]

    def test_push_uploads_the_index_before_any_manifest_and_a_second_push_uploads_nothing(self):
        dry = self.push("--dry-run")
        self.assertEqual(dry.status, 0, dry.stderr)
        self.assertIn(f"would upload {INDEX_KEY}\n".encode(), dry.stdout)
        self.assertNotEqual(anonymous_get(f"{self.public}/{INDEX_KEY}")[0], 200)

        # One upload at a time: the lines come in the order the store confirmed them.
        keys = self.uploaded_keys(self.push("--jobs", "1"))
        self.assertEqual(len(keys), self.objects)
        first_manifest = min(at for at, key in enumerate(keys) if key.endswith(".json"))
        self.assertLess(keys.index(INDEX_KEY), first_manifest)
        status, headers, body = anonymous_get(f"{self.public}/{INDEX_KEY}")
        self.assertEqual(status, 200)
        self.assertEqual(body, self.local_index().read_bytes())
        self.assertEqual(headers.get("Cache-Control"), "public, max-age=31536000, immutable")
        self.assertEqual(headers.get("Content-Type"), "application/octet-stream")

        second = self.push()
        self.assertEqual(self.uploaded_keys(second), [])
        self.assertTrue(second.stdout.endswith(
            f"uploaded 0 objects (0 bytes), {self.objects} already in place\n".encode()), second.stdout)

    def test_index_missing_from_the_bucket_or_different_there_is_uploaded_beside_its_blob_in_place(self):
        index = self.local_index()
        sound = index.read_bytes()
        index.unlink()
        keys = self.uploaded_keys(self.push())
        self.assertIn(f"blobs/{HUGE_DIGEST}", keys)
        self.assertNotIn(INDEX_KEY, keys)

        index.write_bytes(sound)
        self.assertEqual(self.uploaded_keys(self.push()), [INDEX_KEY])
        # The same size with other bytes: only the MD5 against the ETag tells.
        altered = bytearray(sound)
        altered[len(altered) // 2] ^= 0x01
        self.put_directly(INDEX_KEY, bytes(altered))
        self.assertEqual(self.uploaded_keys(self.push()), [INDEX_KEY])
        self.assertEqual(anonymous_get(f"{self.public}/{INDEX_KEY}")[2], sound)

    def test_unsound_local_index_is_not_uploaded_and_the_push_succeeds_with_a_warning(self):
        index = self.local_index()
        sound = index.read_bytes()
        damaged = bytearray(sound)
        damaged[len(damaged) // 2] ^= 0xFF
        elsewhere = self.work / "index-elsewhere"
        elsewhere.write_bytes(sound)

        def write_damaged():
            index.write_bytes(bytes(damaged))

        cases = (
            (write_damaged, "chunk index is damaged: its checksum does not match"),
            (lambda: index.symlink_to(elsewhere), "it is not a regular file"),
        )
        for install, (make_unsound, problem) in enumerate(cases):
            with self.subTest(problem=problem):
                index.unlink()
                make_unsound()
                outcome = self.push()
                self.assertEqual(outcome.status, 0, outcome.stderr)
                self.assertIn(f"warning: {index} is not a sound chunk index of its blob: {problem}; "
                              "not uploaded\n".encode(), outcome.stdout)
                self.assertNotIn(INDEX_KEY, self.uploaded_keys(outcome))
                self.assertNotEqual(anonymous_get(f"{self.public}/{INDEX_KEY}")[0], 200)
                self.assert_installs(self.work / f"install-{install}")

    def test_remote_gc_keeps_named_indexes_and_removes_those_of_removed_or_absent_blobs(self):
        self.assertEqual(self.push().status, 0)
        stray = b"named by nothing"
        stray_digest = hashlib.sha256(stray).hexdigest()
        absent_digest = hashlib.sha256(b"never stored").hexdigest()
        self.put_directly(f"blobs/{stray_digest}", stray)
        self.put_directly(f"blobs/{stray_digest}.chunks", b"index of an unnamed blob")
        self.put_directly(f"blobs/{absent_digest}.chunks", b"index of no blob")
        # Not chunk indexes by their keys: never touched.
        others = [f"blobs/{absent_digest}.chunks.old", f"notes/{absent_digest}.chunks",
                  f"blobs/{absent_digest[:63]}.chunks", f"blobs/{absent_digest.upper()}.chunks",
                  f"blobs/{stray_digest}.chunks/x"]
        for key in others:
            self.put_directly(key, b"not ours")
        # Indexes first, in the listing's order, then blobs.
        removed = [*sorted([f"blobs/{stray_digest}.chunks", f"blobs/{absent_digest}.chunks"]),
                   f"blobs/{stray_digest}"]

        within_grace = self.push("--gc")
        self.assertEqual(within_grace.status, 0, within_grace.stderr)
        self.assertIn(b"removed 0 blobs (0 bytes); kept 1 unnamed blobs younger than the grace period",
                      within_grace.stdout)
        for key in removed:
            self.assertEqual(anonymous_get(f"{self.public}/{key}")[0], 200, key)

        past_grace = self.push("--gc", "--grace-hours", "0")
        self.assertEqual(past_grace.status, 0, past_grace.stderr)
        self.assertIn("".join(f"remove   {key}\n" for key in removed).encode(), past_grace.stdout)
        self.assertIn(f"removed 1 blobs ({len(stray)} bytes), 2 chunk indexes; kept 0 unnamed".encode(),
                      past_grace.stdout)
        for key in removed:
            self.assertNotEqual(anonymous_get(f"{self.public}/{key}")[0], 200, key)
        named = [f"blobs/{digest}" for digest in self.named_blobs(self.manifest())]
        for key in [*others, INDEX_KEY, *named]:
            self.assertEqual(anonymous_get(f"{self.public}/{key}")[0], 200, key)


if __name__ == "__main__":
    unittest.main()
