"""ombrel-publish push against a store that misbehaves: listings that never
end, answers that trickle, bodies that echo secrets, uploads it does not
confirm, keys outside the prefix. The store is tests/support/hostile_store.py
on 127.0.0.1, started and stopped by its pid."""

import hashlib
import json
import os
import subprocess
import sys
import time
import unittest
from pathlib import Path

from publisher import PublishTest, make_tree

SUPPORT = Path(__file__).resolve().parents[1] / "support"
FILES = {"readme.txt": b"hello\n", "levels/one.bin": b"one" * 1000}
ACCESS_KEY = "AKIDHOSTILETEST0001"
SECRET_KEY = "hostile/Secret+Key/NeverShown00000000000"
SESSION_TOKEN = "hostileSessionToken/NeverShown+0000"
# Bounded wait for the store to write its port file.
START_ATTEMPTS = 200
# The digest hostile_store.py lists outside the prefix in its outside_keys mode.
OUTSIDE_DIGEST = "a" * 64


class HostileStore:
    def __init__(self, work: Path, mode: str):
        self.port_file = work / f"store-{mode}.port"
        self.log_path = work / f"store-{mode}.log"
        self.process = subprocess.Popen([sys.executable, str(SUPPORT / "hostile_store.py"), "--mode", mode,
                                         "--port-file", str(self.port_file), "--log", str(self.log_path)])
        for _ in range(START_ATTEMPTS):
            if self.port_file.exists():
                break
            if self.process.poll() is not None:
                raise RuntimeError("the hostile store did not start")
            time.sleep(0.05)
        else:
            self.stop()
            raise RuntimeError("the hostile store did not write its port")
        self.endpoint = f"http://127.0.0.1:{self.port_file.read_text()}"

    def requests(self):
        if not self.log_path.exists():
            return []
        return [json.loads(line) for line in self.log_path.read_text().splitlines()]

    def stop(self):
        self.process.kill()
        self.process.wait()


class HostileStoreTest(PublishTest):
    mode = "normal"

    def setUp(self):
        super().setUp()
        self.source = self.work / "source"
        self.out = self.work / "out"
        make_tree(self.source, FILES)
        self.assertEqual(self.release(self.source, self.out).status, 0)

    def start_store(self, mode):
        store = HostileStore(self.work, mode)
        self.addCleanup(store.stop)
        return store

    def credentials(self):
        return {"AWS_ACCESS_KEY_ID": ACCESS_KEY, "AWS_SECRET_ACCESS_KEY": SECRET_KEY,
                "AWS_SESSION_TOKEN": SESSION_TOKEN, "HOME": str(self.work)}

    def push(self, store, *extra, location="s3://bucket/game", env=None):
        return self.run_publish("push", "--out", str(self.out), location, "--endpoint", store.endpoint, *extra,
                                env={**self.credentials(), **(env or {})})

    def blob_path(self, name):
        return self.out / "blobs" / hashlib.sha256(FILES[name]).hexdigest()

    def assert_refused(self, outcome, text):
        self.assertEqual(outcome.status, 1, outcome.stderr)
        self.assertIn(text.encode(), outcome.stderr)


class ListingTest(HostileStoreTest):
    def test_a_listing_that_repeats_its_token_fails_instead_of_looping(self):
        store = self.start_store("loop_token")
        outcome = self.push(store)
        self.assert_refused(outcome, "the store gave continuation token \"again\" a second time")
        self.assertLessEqual(len(store.requests()), 2)

    def test_a_listing_that_trickles_fails_once_it_stalls(self):
        store = self.start_store("trickle_list")
        outcome = self.push(store, "--stall-seconds", "1")
        self.assert_refused(outcome, "list s3://bucket/game/")
        self.assertIn(b"gave up: less than 1024 bytes a second for 1 seconds, or no whole answer within 5 seconds",
                      outcome.stderr)


class BlobFileTest(HostileStoreTest):
    def test_a_blob_that_is_not_a_regular_file_is_refused_without_reading_it(self):
        kinds = {
            "fifo": lambda path: os.mkfifo(path),
            "symlink": lambda path: os.symlink(self.source / "levels" / "one.bin", path),
            "directory": lambda path: path.mkdir(),
        }
        for kind, make in kinds.items():
            with self.subTest(kind=kind):
                store = self.start_store("normal")
                blob = self.blob_path("levels/one.bin")
                if blob.is_dir() and not blob.is_symlink():
                    blob.rmdir()
                else:
                    blob.unlink()
                make(blob)
                outcome = self.push(store, "--jobs", "1")
                self.assert_refused(outcome, f"blobs/{blob.name} is not a regular file; not uploaded")
                self.assertNotIn("PUT", {request["method"] for request in store.requests()
                                         if request["path"].endswith(blob.name)})


class ConfirmationTest(HostileStoreTest):
    def test_an_upload_answered_without_the_bodys_md5_is_not_counted_as_stored(self):
        for mode, answered in (("put_wrong_etag", 'ETag "0123456789abcdef0123456789abcdef"'),
                               ("put_no_etag", "no ETag")):
            with self.subTest(mode=mode):
                store = self.start_store(mode)
                outcome = self.push(store, "--jobs", "1")
                self.assert_refused(outcome, "the store did not confirm s3://bucket/game/blobs/")
                self.assertIn(f"answered {answered}, not the MD5 of the body sent".encode(), outcome.stderr)
                self.assertNotIn(b"upload   ", outcome.stdout)
                self.assertNotIn("channels/live.json", [request["path"].split("/game/")[-1]
                                                        for request in store.requests()])


class RemoteGcTest(HostileStoreTest):
    def test_a_listed_manifest_that_cannot_be_read_stops_gc_saying_nothing_was_removed(self):
        store = self.start_store("missing_manifest")
        outcome = self.push(store, "--gc", "--grace-hours", "0")
        self.assert_refused(outcome, "read s3://bucket/game/channels/gone.json; nothing was removed")
        self.assertNotIn("DELETE", {request["method"] for request in store.requests()})


class OutsideThePrefixTest(HostileStoreTest):
    def test_listed_keys_outside_the_prefix_are_never_read_or_removed(self):
        store = self.start_store("outside_keys")
        outcome = self.push(store, "--gc", "--grace-hours", "0")
        self.assertEqual(outcome.status, 0, outcome.stderr)
        outside = [request["method"] + " " + request["path"] for request in store.requests()
                   if "list-type=" not in request["path"]
                   and (not request["path"].startswith("/bucket/game/")
                        or {"", ".", ".."} & set(request["path"].split("/")[3:])
                        or OUTSIDE_DIGEST in request["path"])]
        self.assertEqual(outside, [])

    def test_a_location_with_empty_or_dot_segments_is_refused_before_any_request(self):
        store = self.start_store("normal")
        for location in ("s3://bucket/game/../other", "s3://bucket/./game", "s3://bucket//game"):
            with self.subTest(location=location):
                outcome = self.push(store, location=location)
                self.assertEqual(outcome.status, 2, outcome.stderr)
                self.assertIn(b'may not hold an empty, "." or ".." segment', outcome.stderr)
        self.assertEqual(store.requests(), [])


class SecretTest(HostileStoreTest):
    def assert_hides_credentials(self, outcome):
        for shown in (outcome.stdout, outcome.stderr):
            for secret in (ACCESS_KEY, SECRET_KEY, SESSION_TOKEN):
                self.assertNotIn(secret.encode(), shown)

    def test_an_error_body_echoing_the_request_shows_no_credential_and_no_control_character(self):
        store = self.start_store("echo_error")
        outcome = self.push(store)
        self.assert_refused(outcome, "status 403: AccessDenied: \\x0afake: line \\u009b31m ")
        self.assertIn(b"Credential=***/", outcome.stderr)
        self.assert_hides_credentials(outcome)
        self.assertNotIn(b"\nfake: line", outcome.stderr)
        self.assertNotIn("\u009b".encode(), outcome.stderr)

    def test_an_endpoint_with_user_information_or_a_query_is_refused_without_showing_them(self):
        store = self.start_store("normal")
        host = store.endpoint.removeprefix("http://")
        for endpoint, shown in ((f"http://{ACCESS_KEY}:{SECRET_KEY}@{host}", f"http://***@{host}"),
                                (f"http://{host}/?X-Amz-Credential={ACCESS_KEY}", f"http://{host}/?***")):
            with self.subTest(endpoint=endpoint):
                outcome = self.run_publish("push", "--out", str(self.out), "s3://bucket/game", "--endpoint", endpoint,
                                           env=self.credentials())
                self.assert_refused(outcome, f'endpoint "{shown}" must be a scheme and a host')
                self.assert_hides_credentials(outcome)
        self.assertEqual(store.requests(), [])

    def test_a_line_break_in_a_signing_value_is_refused_before_any_request(self):
        store = self.start_store("normal")
        injected = "\r\nX-Injected: yes"
        cases = (({"AWS_REGION": "us-east-1" + injected}, "the region holds a control character"),
                 ({"AWS_ACCESS_KEY_ID": ACCESS_KEY + injected}, "the access key id holds a control character"),
                 ({"AWS_SESSION_TOKEN": SESSION_TOKEN + injected}, "the session token holds a control character"),
                 ({"AWS_PROFILE": "ci" + injected}, "the profile name holds a control character"))
        for environment, refusal in cases:
            with self.subTest(refusal=refusal):
                outcome = self.push(store, env=environment)
                self.assert_refused(outcome, refusal + "; refusing to send it")
                self.assertNotIn(b"X-Injected", outcome.stderr)
        self.assertEqual(store.requests(), [])


if __name__ == "__main__":
    unittest.main()
