"""The delta step's bounds: one file's trouble costs only that file, and the
step never takes the disk, memory or bytes the plain download would have
needed or spent."""

import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))

from fault_server import FaultServer, Reply  # noqa: E402
from harness import RUN_TIMEOUT_SECONDS, Outcome, PatcherTest, child_environment  # noqa: E402
from release import manifest_for, sha256  # noqa: E402
from test_delta import chunk_index, old_and_new, update_binary  # noqa: E402


class ManyFiles(PatcherTest):
    """A release of several changed files, each with its own index unless
    `indexes` says otherwise, installed at their old versions."""

    def serve(self, files: dict, indexes: dict | None = None, **blob_reply) -> FaultServer:
        indexes = indexes or {}
        server = FaultServer().start()
        self.addCleanup(server.stop)
        manifest = manifest_for({path: new for path, (_, new) in files.items()})
        server.route("/channels/live.json", Reply(body=json.dumps(manifest).encode(), keep_alive=True))
        for path, (_, new) in files.items():
            digest = sha256(new)
            reply = {"byte_ranges": True, "ranges": True, "keep_alive": True}
            reply.update(blob_reply)
            server.route(f"/blobs/{digest}", Reply(body=new, **reply))
            index = indexes.get(path) or Reply(body=chunk_index(self.work, new), keep_alive=True)
            server.route(f"/blobs/{digest}.chunks", index)
        return server

    def install(self, files: dict, game: Path | None = None) -> Path:
        game = game or self.work / "game"
        for path, (old, _) in files.items():
            (game / path).parent.mkdir(parents=True, exist_ok=True)
            (game / path).write_bytes(old)
        return game

    def run_update(self, server, game: Path, *extra) -> Outcome:
        completed = subprocess.run(
            [update_binary(), "--install-dir", str(game), "--server", server.base, *extra],
            cwd=self.work, env=child_environment(None), stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=RUN_TIMEOUT_SECONDS, check=False)
        return Outcome(completed.returncode, completed.stdout, completed.stderr)

    def assert_updated(self, outcome: Outcome, game: Path, files: dict) -> None:
        self.assertEqual(outcome.status, 0, outcome.stderr)
        for path, (_, new) in files.items():
            self.assertEqual((game / path).read_bytes(), new, path)
        left = sorted(str(p.relative_to(game)) for p in game.rglob("*")
                      if p.is_file() and p.relative_to(game).parts[0] != ".ombrel-patch")
        self.assertEqual(left, sorted(files))

    def plain_downloads(self, server, files: dict) -> list:
        wanted = {f"/blobs/{sha256(new)}": path for path, (_, new) in files.items()}
        return sorted(wanted[r.path] for r in server.requests
                      if r.path in wanted and r.header("Range") is None)


def two_files(first: str = "data/a.pak") -> dict:
    return {first: old_and_new(seed=1), "data/z.pak": old_and_new(seed=2)}


class OneFileAtATime(ManyFiles):
    def test_one_file_s_trouble_leaves_the_later_files_to_the_delta_step(self):
        cases = {
            "its index answers 500": ("data/a.pak", {"data/a.pak": Reply(status=500)}),
            # The delta step's temporary beside it would be longer than a
            # file name may be, the patcher's part file not.
            "its name is as long as a part file allows": ("data/" + "a" * 230 + ".pak", {}),
        }
        for name, (first, indexes) in cases.items():
            with self.subTest(name):
                files = two_files(first)
                game = self.work / name.replace(" ", "-").replace("'", "")
                server = self.serve(files, indexes)
                self.install(files, game)
                outcome = self.run_update(server, game)
                self.assert_updated(outcome, game, files)
                self.assertEqual(self.plain_downloads(server, files), [first])
                self.assertIn(b"ombrel-update: delta    data/z.pak (", outcome.stderr)


class TightDisk(ManyFiles):
    def mount_small_file_system(self, kilobytes: int) -> Path:
        mount_point = Path(tempfile.mkdtemp(dir=self.work))
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={kilobytes}k", "tmpfs", str(mount_point)],
                                 capture_output=True, check=False)
        if mounted.returncode != 0:
            self.skipTest("a small tmpfs cannot be mounted here: " + mounted.stderr.decode())
        self.addCleanup(subprocess.run, ["umount", str(mount_point)], check=False)
        return mount_point

    def test_the_delta_step_leaves_the_patcher_the_room_a_plain_update_needs(self):
        # Two changed 4 MiB files and a new 3 MiB one on a disk where the
        # patcher, installing file by file, just fits: parts built for both
        # changed files up front would leave it no room for the new one.
        files = two_files()
        new_file = os.urandom(3 * 1024 * 1024)
        files["0new.bin"] = (None, new_file)
        for mode in ([], ["--no-delta"]):
            with self.subTest(mode or "with the delta step"):
                game = self.mount_small_file_system(17600) / "game"
                server = self.serve(files)
                self.install({path: pair for path, pair in files.items() if pair[0] is not None}, game)
                first = self.run_update(server, game, *mode)
                self.assert_updated(first, game, files)

    def test_parts_the_delta_step_built_are_not_counted_as_still_to_download(self):
        # 8 MiB of changed files built by the delta step, 3 MiB new: with the
        # old files and the parts on disk, the 3 MiB still fit, the 11 MiB
        # the manifest counts would not.
        files = two_files()
        files["0new.bin"] = (None, os.urandom(3 * 1024 * 1024))
        game = self.mount_small_file_system(22 * 1024) / "game"
        server = self.serve(files)
        self.install({path: pair for path, pair in files.items() if pair[0] is not None}, game)
        outcome = self.run_update(server, game)
        self.assert_updated(outcome, game, files)
        self.assertIn(b"ombrel-update: delta    data/a.pak (", outcome.stderr)
        self.assertIn(b"ombrel-update: delta    data/z.pak (", outcome.stderr)
        self.assertNotIn(b"to download, but only", outcome.stderr)


class IndexSize(ManyFiles):
    def test_an_index_of_tiny_chunks_is_skipped_for_the_plain_download(self):
        # 64-byte chunks: an index of almost a third of its blob, which no
        # delta could repay.
        files = {"data/big.pak": old_and_new()}
        blob = self.work / "blob"
        blob.write_bytes(files["data/big.pak"][1])
        subprocess.run([os.environ["OMBREL_WRITE_CHUNK_INDEX"], str(blob), str(self.work / "index"), "64"],
                       check=True, timeout=RUN_TIMEOUT_SECONDS)
        index = (self.work / "index").read_bytes()
        server = self.serve(files, {"data/big.pak": Reply(body=index, keep_alive=True)})
        game = self.install(files)
        outcome = self.run_update(server, game)
        self.assert_updated(outcome, game, files)
        self.assertIn(b"ombrel-update: warning: the chunk index of data/big.pak is unusable; "
                      b"it is downloaded whole: it is " + str(len(index)).encode()
                      + b" bytes, more than 1 % of the blob's\n", outcome.stderr)
        self.assertEqual(self.plain_downloads(server, files), ["data/big.pak"])


class Memory(ManyFiles):
    def test_tiny_chunks_against_a_big_installed_file_cost_bounded_memory(self):
        if b"__asan_init" in Path(update_binary()).read_bytes():
            self.skipTest("a sanitizer build's memory is its shadow's and quarantine's; the normal build measures it")
        # An index of small chunks (as small as an index may be, 1 % of its
        # blob) for a small blob, installed as a big file whose start the
        # blob shares: every local chunk is a candidate.
        new = os.urandom(128 * 1024)
        old = new[:64 * 1024] + os.urandom(64 * 1024 * 1024)
        blob = self.work / "blob"
        blob.write_bytes(new)
        subprocess.run([os.environ["OMBREL_WRITE_CHUNK_INDEX"], str(blob), str(self.work / "index"), "4096"],
                       check=True, timeout=RUN_TIMEOUT_SECONDS)
        index = (self.work / "index").read_bytes()
        files = {"data/big.pak": (old, new)}
        server = self.serve(files, {"data/big.pak": Reply(body=index, keep_alive=True)})
        game = self.install(files)
        del old
        # The update's peak, measured as the only child waited for in a
        # fresh interpreter.
        measure = ("import resource, subprocess, sys\n"
                   "status = subprocess.run(sys.argv[1:], stdin=subprocess.DEVNULL).returncode\n"
                   "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n"
                   "sys.exit(status)\n")
        completed = subprocess.run(
            [sys.executable, "-c", measure, update_binary(), "--install-dir", str(game), "--server", server.base],
            cwd=self.work, env=child_environment(None), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            timeout=RUN_TIMEOUT_SECONDS, check=False)
        self.assertEqual(completed.returncode, 0, completed.stderr)
        self.assertEqual((game / "data" / "big.pak").read_bytes(), new)
        self.assertIn(b"ombrel-update: delta    data/big.pak (", completed.stderr)
        peak_kib = int(completed.stdout.decode().splitlines()[-1])
        self.assertLess(peak_kib * 1024, 32 * 1024 * 1024 + 2 * len(index), completed.stderr)
