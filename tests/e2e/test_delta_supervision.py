"""ombrel-update around its delta step: signals, heartbeats, the bound on a
crawling server, the run's totals and the terminal's rules, against the fault
server on 127.0.0.1. Every wait is on a stall the test holds and releases."""

import json
import os
import pty
import select
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))

import test_delta as delta  # noqa: E402
from fault_server import Reply  # noqa: E402
from harness import RUN_TIMEOUT_SECONDS, PatcherTest, child_environment  # noqa: E402
from release import manifest_for, sha256  # noqa: E402


class DeltaSupervisionTest(PatcherTest):
    serve = delta.DeltaTest.serve
    install = delta.DeltaTest.install
    run_update = delta.DeltaTest.run_update
    assert_updated = delta.DeltaTest.assert_updated

    def start_update(self, *extra, stdout=subprocess.PIPE):
        process = subprocess.Popen(
            [delta.update_binary(), "--install-dir", "game", "--server", self.server.base, *extra],
            cwd=self.work, env=child_environment(None), stdin=subprocess.DEVNULL,
            stdout=stdout, stderr=subprocess.PIPE)
        self.addCleanup(lambda: process.poll() is None and (process.kill(), process.wait()))
        return process

    def wait_for(self, reached, what):
        deadline = time.monotonic() + RUN_TIMEOUT_SECONDS
        while time.monotonic() < deadline and not reached():
            time.sleep(0.01)
        self.assertTrue(reached(), what)

    def test_a_signal_during_the_delta_step_ends_the_run_as_an_interrupted_one(self):
        old, new = delta.old_and_new()
        index = delta.chunk_index(self.work, new)
        digest = sha256(new)
        game = self.work / "game"

        def asked_for_index():
            return any(r.path.endswith(".chunks") for r in self.server.requests)

        def building():
            return any(r.header("Range") for r in self.server.requests) and any(
                p.name.endswith(".delta.part") for p in (game / "data").iterdir())

        moments = [
            # Held before the index's answer.
            ("index", signal.SIGTERM, {}, True, asked_for_index),
            # Held in the middle of the ranges, the temporary half built.
            ("ranges", signal.SIGINT, {"stall_after": 1000}, False, building),
        ]
        for name, signum, blob_reply, hold_index, reached in moments:
            with self.subTest(name):
                if game.exists():
                    shutil.rmtree(game)
                self.server = self.serve(new, index, **blob_reply)
                if hold_index:
                    self.server.route(f"/blobs/{digest}.chunks",
                                      Reply(body=index, stall_before_headers=True))
                self.install(old)
                process = self.start_update("--json-progress")
                self.wait_for(reached, "the delta step never got there")
                os.kill(process.pid, signum)
                out, err = process.communicate(timeout=RUN_TIMEOUT_SECONDS)
                self.assertEqual(process.returncode, 128 + signum, err)
                events = [json.loads(line) for line in out.decode().splitlines()]
                self.assertEqual(events[-1]["type"], "error", events[-3:])
                self.assertEqual(events[-1]["kind"], "interrupted")
                self.assertIn(b"Interrupted", err)
                self.assertEqual(sorted(p.name for p in (game / "data").iterdir()), ["big.pak"])
                self.assertEqual((game / "data" / "big.pak").read_bytes(), old)
                self.server.release_stalls()
                self.assert_updated(self.run_update(self.server), game, new)

    def test_heartbeats_go_on_while_the_delta_step_waits(self):
        old, new = delta.old_and_new()
        index = delta.chunk_index(self.work, new)
        self.server = self.serve(new, index)
        self.server.route(f"/blobs/{sha256(new)}.chunks",
                          Reply(body=index, stall_before_headers=True))
        game = self.install(old)
        process = self.start_update("--json-progress", "--stall-timeout", "5")
        first = json.loads(process.stdout.readline())
        self.assertEqual(first["type"], "update_start")
        # The index is held until released: whatever comes next comes while
        # the delta step waits on it, or after it gave up on it.
        second = json.loads(process.stdout.readline())
        self.assertEqual((second["type"], second.get("stage")), ("heartbeat", "delta"), second)
        self.server.release_stalls()
        out, err = process.communicate(timeout=RUN_TIMEOUT_SECONDS)
        self.assertEqual(process.returncode, 0, err)
        for line in out.decode().splitlines():
            json.loads(line)
        self.assertEqual((game / "data" / "big.pak").read_bytes(), new)

    def test_a_crawling_index_is_given_up_on_and_the_file_downloaded_whole(self):
        old, new = delta.old_and_new()
        index = delta.chunk_index(self.work, new)
        self.server = self.serve(new, index)
        # A byte a second keeps any "no byte at all" timeout from tripping
        # for as long as the index lasts (far longer than a run may take).
        self.server.route(f"/blobs/{sha256(new)}.chunks", Reply(body=index, rate=1))
        game = self.install(old)
        outcome = self.run_update(self.server, "--stall-timeout", "2")
        self.assert_updated(outcome, game, new)
        self.assertEqual(len(delta.DeltaTest.plain_download(self, self.server, sha256(new))), 1)

    def test_a_dumb_terminal_gets_no_control_sequences_from_the_delta_step(self):
        old, new = delta.old_and_new()
        self.server = self.serve(new, delta.chunk_index(self.work, new))
        game = self.install(old)
        pid, master = pty.fork()
        if pid == 0:
            os.chdir(self.work)
            os.execve(delta.update_binary(),
                      [delta.update_binary(), "--install-dir", "game", "--server", self.server.base],
                      child_environment({"TERM": "dumb", "NO_COLOR": "1"}))
        shown = bytearray()
        deadline = time.monotonic() + RUN_TIMEOUT_SECONDS
        while time.monotonic() < deadline:
            readable, _, _ = select.select([master], [], [], 0.05)
            if not readable:
                continue
            try:
                data = os.read(master, 65536)
            except OSError:  # the terminal's last user has gone
                break
            if not data:
                break
            shown += data
        os.close(master)
        _, status = os.waitpid(pid, 0)
        self.assertEqual(os.waitstatus_to_exitcode(status), 0, bytes(shown))
        self.assertIn(b"delta    data/big.pak", shown)
        self.assertNotIn(b"\x1b", shown)
        self.assertEqual((game / "data" / "big.pak").read_bytes(), new)

    def test_the_totals_count_the_delta_steps_bytes_as_this_runs(self):
        old, new = delta.old_and_new()
        self.server = self.serve(new, delta.chunk_index(self.work, new))
        game = self.install(old)
        outcome = self.run_update(self.server, "--json-progress")
        self.assert_updated(outcome, game, new)
        events = [json.loads(line) for line in outcome.stdout.decode().splitlines()]
        built = [event for event in events if event["type"] == "delta_file"]
        self.assertEqual(len(built), 1)
        # The part file was built by this run, not left by an earlier one.
        self.assertEqual([event for event in events if event["type"] == "resume"], [])
        final = [event for event in events if event["type"] == "fetched"][-1]
        self.assertEqual(final["fetched_bytes"], built[0]["fetched_bytes"])
        self.assertEqual(final["resumed_bytes"], 0)

    def test_a_release_published_during_the_update_leaves_no_part_of_the_one_before(self):
        # The delta step builds the part of the release it was given; the
        # patcher, asking after it, gets the next one and never installs
        # that part. Only the file the step built goes, as it built it.
        old, new = delta.old_and_new()
        newer = new[:100] + bytes([new[100] ^ 1]) + new[101:]
        part = f"big.pak.{sha256(new)[:12]}.part"
        outside = self.work / "outside"

        def second_name(data):
            os.link(data / part, data / "kept")

        def symbolic_link(data):
            outside.write_bytes(b"not the install's")
            (data / part).unlink()
            (data / part).symlink_to(outside)

        cases = {
            "as the step built it": (None, []),
            "with a second name": (second_name, ["kept", part]),
            "replaced by a symbolic link": (symbolic_link, [part]),
        }
        for name, (meddle, also_left) in cases.items():
            with self.subTest(name):
                delta.DeltaTest.tearDown_game(self)
                self.server = self.serve(new, delta.chunk_index(self.work, new))
                self.server.route(f"/blobs/{sha256(newer)}", Reply(body=newer, ranges=True))
                release = Reply(body=json.dumps(manifest_for({"data/big.pak": new})).encode(),
                                stall_before_headers=True)
                self.server.route("/channels/live.json", release)
                game = self.install(old)
                (game / "data" / "other.pak.0123456789ab.part").write_bytes(b"the patcher's")
                process = self.start_update()

                def manifests():
                    return sum(r.path == "/channels/live.json" for r in self.server.requests)

                self.wait_for(lambda: manifests() == 1, "the delta step's manifest request")
                next_release = Reply(body=json.dumps(manifest_for({"data/big.pak": newer})).encode(),
                                     stall_before_headers=True)
                self.server.route("/channels/live.json", next_release)
                self.server.release_stall()
                self.wait_for(lambda: manifests() == 2, "the patcher's manifest request")
                if meddle:
                    meddle(game / "data")
                self.server.release_stall()
                _, stderr = process.communicate(timeout=RUN_TIMEOUT_SECONDS)
                self.assertEqual(process.returncode, 0, stderr)
                self.assertIn(b"ombrel-update: delta    data/big.pak (", stderr)
                self.assertEqual((game / "data" / "big.pak").read_bytes(), newer)
                left = sorted(p.name for p in (game / "data").iterdir())
                self.assertEqual(left, sorted(["big.pak", "other.pak.0123456789ab.part", *also_left]))
                if meddle is symbolic_link:
                    self.assertEqual(outside.read_bytes(), b"not the install's")
