"""ombrel-update's delta step end to end: a changed file built from its
installed bytes plus ranges of the blob, against the fault server on
127.0.0.1, with honest, damaged and hostile indexes, servers that lie in
their range answers, and kills in the middle."""

import hashlib
import json
import os
import random
import re
import signal
import struct
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))

from fault_server import FaultServer, Reply  # noqa: E402
from harness import RUN_TIMEOUT_SECONDS, Outcome, PatcherTest, child_environment  # noqa: E402
from nginx_server import NginxServer  # noqa: E402
from publisher import PublishTest, make_tree  # noqa: E402
from release import manifest_for, sha256  # noqa: E402

MIB = 1024 * 1024
HEADER = struct.Struct("<8sIIQ32sIIII")
ENTRY = struct.Struct("<I16s")


def update_binary() -> str:
    return os.environ["OMBREL_UPDATE"]


def old_and_new(size=4 * MIB, seed=7):
    """A file and its next version: bytes inserted, removed and replaced in
    a few places, the way a rebuilt pack changes."""
    rng = random.Random(seed)
    old = rng.randbytes(size)
    new = bytearray(old)
    for place in (size // 5, 2 * size // 5, 3 * size // 5, 4 * size // 5):
        at = place + rng.randrange(1000)
        kind = rng.randrange(3)
        if kind == 0:
            new[at:at] = rng.randbytes(300)
        elif kind == 1:
            del new[at:at + 300]
        else:
            new[at:at + 300] = rng.randbytes(300)
    return old, bytes(new)


def chunk_index(work: Path, data: bytes) -> bytes:
    blob = work / "index-source"
    blob.write_bytes(data)
    out = work / "index-out"
    subprocess.run([os.environ["OMBREL_WRITE_CHUNK_INDEX"], str(blob), str(out)], check=True,
                   timeout=RUN_TIMEOUT_SECONDS)
    index = out.read_bytes()
    blob.unlink()
    out.unlink()
    return index


def parse_index(index: bytes):
    header = list(HEADER.unpack_from(index))
    count = header[-1]
    entries = [list(ENTRY.unpack_from(index, HEADER.size + i * ENTRY.size)) for i in range(count)]
    return header, entries


def build_index(header, entries) -> bytes:
    """An index with a right trailer, whatever its entries claim."""
    header = list(header)
    header[-1] = len(entries)
    body = HEADER.pack(*header) + b"".join(ENTRY.pack(*entry) for entry in entries)
    return body + hashlib.sha256(body).digest()


class DeltaTest(PatcherTest):
    def serve(self, new: bytes, index: bytes | None, **blob_reply) -> FaultServer:
        server = FaultServer().start()
        self.addCleanup(server.stop)
        digest = sha256(new)
        manifest = manifest_for({"data/big.pak": new})
        server.route("/channels/live.json", Reply(body=json.dumps(manifest).encode(), keep_alive=True))
        reply = {"byte_ranges": True, "ranges": True, "keep_alive": True}
        reply.update(blob_reply)
        server.route(f"/blobs/{digest}", Reply(body=new, **reply))
        if index is not None:
            server.route(f"/blobs/{digest}.chunks", Reply(body=index, keep_alive=True))
        return server

    def install(self, old: bytes) -> Path:
        game = self.work / "game"
        (game / "data").mkdir(parents=True)
        (game / "data" / "big.pak").write_bytes(old)
        return game

    def run_update(self, server, *extra) -> Outcome:
        completed = subprocess.run(
            [update_binary(), "--install-dir", "game", "--server", server.base, *extra],
            cwd=self.work, env=child_environment(None), stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=RUN_TIMEOUT_SECONDS, check=False)
        return Outcome(completed.returncode, completed.stdout, completed.stderr)

    def assert_updated(self, outcome: Outcome, game: Path, new: bytes) -> None:
        self.assertEqual(outcome.status, 0, outcome.stderr)
        self.assertEqual((game / "data" / "big.pak").read_bytes(), new)
        leftovers = [path.name for path in (game / "data").iterdir() if path.name != "big.pak"]
        self.assertEqual(leftovers, [])

    def manifest_bytes(self, new: bytes) -> int:
        return len(json.dumps(manifest_for({"data/big.pak": new})).encode())

    def plain_download(self, server, digest) -> list:
        """The requests for the whole blob (without a Range header)."""
        return [r for r in server.requests if r.path == f"/blobs/{digest}" and r.header("Range") is None]

    def test_changed_big_file_fetches_far_fewer_bytes_than_its_size(self):
        old, new = old_and_new()
        index = chunk_index(self.work, new)
        server = self.serve(new, index)
        game = self.install(old)
        outcome = self.run_update(server)
        self.assert_updated(outcome, game, new)
        self.assertEqual(self.plain_download(server, sha256(new)), [])
        # Two manifests (the delta step's and the patcher's), the index and
        # the changed chunks: a small part of the file.
        self.assertLess(server.bytes_sent, 2 * self.manifest_bytes(new) + len(index) + len(new) // 10)
        self.assertRegex(outcome.stderr.decode(),
                         r"ombrel-update: delta    data/big\.pak \([0-9.]+ MiB reused, [0-9.]+ KiB fetched\)\n")
        # Several ranges went in one request, over one kept-alive connection.
        ranged = [r for r in server.requests if r.header("Range")]
        self.assertTrue(any("," in r.header("Range") for r in ranged))

    def test_the_built_file_gets_the_mode_a_downloaded_one_would(self):
        old, new = old_and_new()
        server = self.serve(new, chunk_index(self.work, new))
        game = self.install(old)
        completed = subprocess.run(
            [update_binary(), "--install-dir", "game", "--server", server.base],
            cwd=self.work, env=child_environment(None), stdin=subprocess.DEVNULL, capture_output=True,
            preexec_fn=lambda: os.umask(0o002), timeout=RUN_TIMEOUT_SECONDS, check=False)
        self.assert_updated(Outcome(completed.returncode, completed.stdout, completed.stderr), game, new)
        self.assertIn(b"ombrel-update: delta    data/big.pak", completed.stderr)
        self.assertEqual((game / "data" / "big.pak").stat().st_mode & 0o7777, 0o664)

    def test_events_tell_the_bytes_reused_and_fetched(self):
        old, new = old_and_new()
        server = self.serve(new, chunk_index(self.work, new))
        game = self.install(old)
        outcome = self.run_update(server, "--json-progress")
        self.assert_updated(outcome, game, new)
        events = [json.loads(line) for line in outcome.stdout.decode().splitlines()]
        deltas = [event for event in events if event["type"] == "delta_file"]
        self.assertEqual(len(deltas), 1)
        self.assertEqual(deltas[0]["path"], "data/big.pak")
        self.assertGreater(deltas[0]["reused_bytes"], len(new) * 9 // 10)
        self.assertLess(deltas[0]["fetched_bytes"], len(new) // 10)
        # Only update_start comes before it: the delta step runs before the
        # patcher's first attempt.
        self.assertEqual(events[0]["type"], "update_start")
        self.assertEqual(events.index(deltas[0]), 1)
        self.assertEqual(events[2]["type"], "attempt")

    def test_server_without_indexes_works_as_today(self):
        old, new = old_and_new()
        server = self.serve(new, None)
        game = self.install(old)
        outcome = self.run_update(server)
        self.assert_updated(outcome, game, new)
        self.assertEqual(len(self.plain_download(server, sha256(new))), 1)
        self.assertNotIn(b"delta", outcome.stderr)

    def test_no_delta_asks_for_no_index(self):
        old, new = old_and_new()
        server = self.serve(new, chunk_index(self.work, new))
        game = self.install(old)
        outcome = self.run_update(server, "--no-delta")
        self.assert_updated(outcome, game, new)
        self.assertEqual([r.path for r in server.requests if r.path.endswith(".chunks")], [])
        self.assertEqual(len(self.plain_download(server, sha256(new))), 1)

    def test_an_untrusted_manifest_is_not_used(self):
        # Unsigned, while the patcher is told to trust only a key's signature.
        vectors = json.loads((Path(os.environ["OMBREL_TESTDATA_DIR"]) / "signing-vectors.json").read_text())
        key = next(vector for vector in vectors if vector["name"] == "ok-minimal-empty-files")["trusted_key"]
        old, new = old_and_new()
        server = self.serve(new, chunk_index(self.work, new))
        game = self.install(old)
        outcome = self.run_update(server, "--trusted-public-key", key)
        self.assertEqual(outcome.status, 1)
        # The patcher's own refusal comes first: the delta step said nothing.
        self.assertTrue(
            outcome.stderr.startswith(b"Error: channel 'live' is unsigned, but a trusted public key was provided\n"),
            outcome.stderr)
        self.assertNotIn(b"delta", outcome.stderr)
        self.assertEqual([r.path for r in server.requests], ["/channels/live.json"] * 2)
        self.assertEqual(sorted(p.name for p in (game / "data").iterdir()), ["big.pak"])

    def test_multi_range_refused_with_the_whole_blob_falls_back_to_single_ranges(self):
        old, new = old_and_new()
        index = chunk_index(self.work, new)
        server = self.serve(new, index, multi_ranges=False)
        game = self.install(old)
        outcome = self.run_update(server)
        self.assert_updated(outcome, game, new)
        self.assertEqual(self.plain_download(server, sha256(new)), [])
        ranged = [r.header("Range") for r in server.requests if r.header("Range")]
        self.assertTrue("," in ranged[0] and all("," not in r for r in ranged[1:]), ranged)
        # The whole blob the refusal would send was dropped at its headers.
        self.assertEqual(server.abandoned_answers_once(1), 1)
        self.assertLessEqual(server.bytes_sent, 2 * self.manifest_bytes(new) + len(index) + len(new))

    def test_unusable_indexes_leave_the_file_to_the_plain_download(self):
        old, new = old_and_new()
        honest = chunk_index(self.work, new)
        header, entries = parse_index(honest)
        damaged = bytearray(honest)
        damaged[HEADER.size + 5] ^= 1
        short = [list(entry) for entry in entries]
        short[3][0] -= 1
        cases = {
            "damaged": (bytes(damaged), "chunk index"),
            "lengths that sum wrong": (build_index(header, short), "chunk index"),
            "index of another blob": (chunk_index(self.work, old), "chunk index"),
        }
        for name, (index, warning) in cases.items():
            with self.subTest(name):
                self.tearDown_game()
                server = self.serve(new, index)
                game = self.install(old)
                outcome = self.run_update(server)
                self.assert_updated(outcome, game, new)
                self.assertIn(b"ombrel-update: warning: the chunk index of data/big.pak is unusable; "
                              b"it is downloaded whole: ", outcome.stderr)
                self.assertLessEqual(server.bytes_sent,
                                     2 * self.manifest_bytes(new) + len(index) + len(new))

    def tearDown_game(self):
        game = self.work / "game"
        if game.exists():
            for root, dirs, files in os.walk(game, topdown=False):
                for name in files:
                    os.unlink(os.path.join(root, name))
                for name in dirs:
                    os.rmdir(os.path.join(root, name))
            os.rmdir(game)

    def test_index_claiming_local_bytes_costs_one_plain_download_at_most(self):
        # Same size, bytes replaced only: the index of the installed file,
        # given out for the new one, calls every local chunk the new file's.
        rng = random.Random(3)
        old = rng.randbytes(2 * MIB)
        new = bytearray(old)
        for at in (100000, 900000, 1500000):
            new[at:at + 100] = rng.randbytes(100)
        new = bytes(new)
        header, _ = parse_index(chunk_index(self.work, new))
        _, old_entries = parse_index(chunk_index(self.work, old))
        lying = build_index(header, old_entries)
        server = self.serve(new, lying)
        game = self.install(old)
        outcome = self.run_update(server)
        self.assert_updated(outcome, game, new)
        # Built by the delta step after all: every blob byte fetched once.
        self.assertEqual(self.plain_download(server, sha256(new)), [])
        self.assertLessEqual(server.bytes_sent, 2 * self.manifest_bytes(new) + len(lying) + len(new) + 4096)

    def test_an_index_lying_about_its_last_chunk_costs_no_more_than_a_plain_download(self):
        # The blob's bytes are right and the index's last hash is not: the
        # fetched chunk that fails it is still the server's, and the whole
        # file's digest has the last word.
        rng = random.Random(1)
        old = rng.randbytes(4 * MIB)
        new = old[:MIB] + rng.randbytes(3 * MIB)
        header, entries = parse_index(chunk_index(self.work, new))
        entries[-1][1] = bytes([entries[-1][1][0] ^ 1]) + entries[-1][1][1:]
        lying = build_index(header, entries)
        server = self.serve(new, lying)
        game = self.install(old)
        outcome = self.run_update(server)
        self.assert_updated(outcome, game, new)
        self.assertEqual(self.plain_download(server, sha256(new)), [])
        self.assertLessEqual(server.bytes_sent, 2 * self.manifest_bytes(new) + len(lying) + len(new))

    def test_lying_range_answers_end_the_delta_step(self):
        old, new = old_and_new()
        index = chunk_index(self.work, new)
        _, entries = parse_index(index)
        largest_chunk = max(entry[0] for entry in entries)
        for lie in ("content_range", "bytes", "whole"):
            with self.subTest(lie):
                self.tearDown_game()
                server = self.serve(new, index, range_lie=lie)
                game = self.install(old)
                outcome = self.run_update(server)
                self.assert_updated(outcome, game, new)
                self.assertIn(b"ombrel-update: warning: delta for data/big.pak: ", outcome.stderr)
                self.assertEqual(len(self.plain_download(server, sha256(new))), 1)
                # One answer told the lie; a refused multi-range request is
                # asked again with the first range alone, which tells it too.
                ranged = [r for r in server.requests if r.header("Range")]
                self.assertEqual(len(ranged), 2 if lie == "whole" else 1, lie)
                self.assertEqual(server.abandoned_answers_once(2 if lie == "whole" else 0), 2 if lie == "whole" else 0, lie)
                self.assertLessEqual(server.bytes_sent,
                                     2 * self.manifest_bytes(new) + len(index) + len(new) + largest_chunk
                                     + 256 * 1024)

    def test_a_range_answer_of_unknown_total_is_warned_of_as_such(self):
        old, new = old_and_new()
        server = self.serve(new, chunk_index(self.work, new), range_lie="star_total")
        game = self.install(old)
        outcome = self.run_update(server)
        self.assert_updated(outcome, game, new)
        warning = re.search(rb"ombrel-update: warning: delta for data/big.pak: .*: (a part holds .*)\n",
                            outcome.stderr)
        self.assertIsNotNone(warning, outcome.stderr)
        self.assertRegex(warning.group(1).decode(), rf"^a part holds bytes (\d+)\+(\d+) of an unknown total "
                         rf"where bytes \1\+\2 of {len(new)} were asked for$")

    def test_a_temporary_of_an_earlier_version_goes_once_the_release_leaves_it(self):
        # What a run killed while building another version left: that
        # version never comes again, the file is installed as the release
        # has it.
        old, _ = old_and_new()
        leftover = "big.pak.0123456789ab.delta.part"
        for mode in ([], ["--no-delta"]):
            with self.subTest(mode or "with the delta step"):
                self.tearDown_game()
                server = self.serve(old, None)
                game = self.install(old)
                (game / "data" / leftover).write_bytes(b"half built")
                (game / "data" / "big.pak.0123456789ab.part").write_bytes(b"the patcher's")
                outcome = self.run_update(server, *mode)
                self.assertEqual(outcome.status, 0, outcome.stderr)
                kept = sorted(p.name for p in (game / "data").iterdir())
                expected = ["big.pak", "big.pak.0123456789ab.part"]
                self.assertEqual(kept, sorted(expected + ([leftover] if mode else [])))

    def test_kill_during_the_delta_step_then_both_runs_succeed(self):
        old, new = old_and_new()
        index = chunk_index(self.work, new)
        digest = sha256(new)

        def asked_for_index(server, game):
            return any(r.path.endswith(".chunks") for r in server.requests)

        def building(server, game):
            return any(r.header("Range") for r in server.requests) and any(
                p.name.endswith(".delta.part") for p in (game / "data").iterdir())

        moments = {
            # Held before the index's answer: nothing made yet.
            "index": (lambda server: server.route(f"/blobs/{digest}.chunks",
                                                  Reply(body=index, stall_before_headers=True)),
                      {}, asked_for_index),
            # Held in the middle of the ranges: the temporary half built.
            "ranges": (lambda server: None, {"stall_after": 1000}, building),
        }
        for name, (hold, blob_reply, reached) in moments.items():
            with self.subTest(name):
                self.tearDown_game()
                server = self.serve(new, index, **blob_reply)
                hold(server)
                game = self.install(old)
                process = subprocess.Popen(
                    [update_binary(), "--install-dir", "game", "--server", server.base],
                    cwd=self.work, env=child_environment(None), stdin=subprocess.DEVNULL,
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                self.addCleanup(lambda process=process: process.poll() is None and process.kill())
                deadline = time.monotonic() + RUN_TIMEOUT_SECONDS
                while time.monotonic() < deadline and not reached(server, game):
                    time.sleep(0.01)
                self.assertTrue(reached(server, game), "the delta step never got there")
                os.kill(process.pid, signal.SIGKILL)
                process.wait(timeout=RUN_TIMEOUT_SECONDS)
                self.assertEqual((game / "data" / "big.pak").read_bytes(), old)
                self.assertFalse([p.name for p in (game / "data").iterdir()
                                  if p.name.endswith(".part") and not p.name.endswith(".delta.part")])
                server.release_stalls()
                outcome = self.run_update(server)
                self.assert_updated(outcome, game, new)
                self.assertEqual(self.plain_download(server, digest), [])


class PublishedRelease(PublishTest):
    def test_a_signed_release_from_the_publisher_updates_through_the_delta_step_on_nginx(self):
        old, new = old_and_new()
        key = self.keygen()
        make_tree(self.work / "v1", {"data/big.pak": old, "small.txt": b"one\n"})
        make_tree(self.work / "v2", {"data/big.pak": new, "small.txt": b"two\n"})
        for version, source in (("1.0.0", "v1"), ("1.1.0", "v2")):
            published = self.release(self.work / source, self.work / "out", version=version,
                                     signing_key=self.work / "signing.pem")
            self.assertEqual(published.status, 0, published.stderr)
        self.assertTrue((self.work / "out" / "blobs" / f"{sha256(new)}.chunks").is_file())
        game = self.work / "game"
        make_tree(game, {"data/big.pak": old, "small.txt": b"one\n"})
        with NginxServer(self.work / "out") as server:
            completed = subprocess.run(
                [update_binary(), "--install-dir", "game", "--server", server.url, "--trusted-public-key", key],
                cwd=self.work, env=child_environment(None), stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=RUN_TIMEOUT_SECONDS, check=False)
            requests = [line for _, _, line in server.requests()]
            sent = server.bytes_sent()
        self.assertEqual(completed.returncode, 0, completed.stderr)
        self.assertEqual((game / "data" / "big.pak").read_bytes(), new)
        self.assertEqual((game / "small.txt").read_bytes(), b"two\n")
        self.assertEqual(sorted(p.name for p in (game / "data").iterdir()), ["big.pak"])
        # One request for the blob, the delta step's for several ranges; the
        # patcher took the part file it left without asking.
        self.assertEqual(requests.count(f"GET /blobs/{sha256(new)} HTTP/1.1"), 1)
        self.assertLess(sent, len(new) // 10)
        self.assertIn(b"ombrel-update: delta    data/big.pak (", completed.stderr)
