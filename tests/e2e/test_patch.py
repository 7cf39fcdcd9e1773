"""Patching end to end: installs and repairs against nginx, the target's place
(execute bits, links, directories), the state file, failures part-way, and
every state a part file can be in, served by the fault server."""

import gzip
import json
import os
import shutil
import stat
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))

from fault_server import FaultServer, Reply, gzip_member, gzipped, pattern, redirect  # noqa: E402
from harness import PatcherTest, error_report  # noqa: E402
from one_blob import OneBlobTest  # noqa: E402
from nginx_server import NginxServer  # noqa: E402
from release import manifest_for, sha256, write_release  # noqa: E402

BIG = pattern(300000)
UNSIGNED = "warning: manifest is unsigned"


def event(**members):
    """One line of the JSON stream: compact, keys in byte order."""
    return json.dumps(members, separators=(",", ":"), sort_keys=True, ensure_ascii=False)


def message(line):
    return event(line=line, type="message")


def text_lines(*lines):
    """Standard output of a text-mode run of an unsigned release, up to `lines`."""
    return "".join(line + "\n" for line in [UNSIGNED, *lines]).encode()


def text_run(*lines, changed):
    """Standard output of a successful text-mode run of an unsigned release."""
    return text_lines(*lines, f"patched 'live' to version '1.0.0' ({changed} changed files)")


def mode_of(path):
    return stat.S_IMODE(os.stat(path).st_mode)


class NginxReleaseTest(PatcherTest):
    """A release served by nginx from `self.work/srv`; the install is `game`."""

    FILES = {"a.txt": b"hello", "bin/tool": BIG, "empty.bin": b""}
    EXECUTABLES = ("bin/tool",)

    def setUp(self):
        super().setUp()
        self.manifest = write_release(self.work / "srv", self.FILES, executables=self.EXECUTABLES)
        self.server = NginxServer(self.work / "srv").start()
        self.addCleanup(self.server.stop)

    def patch(self, *options, umask=0o022):
        return self.run_patcher("--install-dir", "game", "--server", self.server.url, *options, umask=umask)

    def installed(self):
        game = self.work / "game"
        return {path: (game / path).read_bytes() for path in self.FILES}


class InstallAndRepair(NginxReleaseTest):
    def test_fresh_install_then_nothing_to_do(self):
        self.assert_outcome(self.patch(), 0, text_run(
            "download a.txt", "downloaded 5 bytes (5 this run)",
            "download bin/tool", "downloaded 300000 bytes (300000 this run)",
            "download empty.bin", "downloaded 0 bytes (0 this run)",
            changed=3), b"")
        self.assertEqual(self.installed(), self.FILES)
        self.assert_outcome(self.patch(), 0, text_run("ok       a.txt", "ok       bin/tool", "ok       empty.bin",
                                                      changed=0), b"")

    def test_every_request_opens_a_connection_of_its_own(self):
        outcome = self.patch()
        self.assertEqual((outcome.status, outcome.stderr), (0, b""))
        requests = self.server.requests()
        self.assertEqual(sorted(line for _, _, line in requests),
                         sorted(["GET /channels/live.json HTTP/1.1"]
                                + [f"GET /blobs/{sha256(data)} HTTP/1.1" for data in self.FILES.values()]))
        self.assertEqual([number for _, number, _ in requests], [1] * len(requests))
        self.assertEqual(len({serial for serial, _, _ in requests}), len(requests))

    def test_fresh_install_event_stream(self):
        total = 300005
        a, tool, empty = (self.manifest["files"][path] for path in ("a.txt", "bin/tool", "empty.bin"))
        outcome = self.patch("--json-progress")
        # One event per read, each read what had arrived: three on a fast
        # link, more when the transport hands the body over in smaller pieces.
        tool_reads = [event["file_downloaded"] for event in map(json.loads, outcome.stdout.splitlines())
                      if event["type"] == "progress" and event["path"] == "bin/tool"]
        steps = [later - earlier for earlier, later in zip([0] + tool_reads, tool_reads)]
        self.assertTrue(all(1 <= step <= 131072 for step in steps), tool_reads)
        self.assertEqual(tool_reads[-1:], [300000])
        expected = [
            message(UNSIGNED),
            event(checked=1, path="a.txt", total=3, type="verify"),
            event(checked=2, path="bin/tool", total=3, type="verify"),
            event(checked=3, path="empty.bin", total=3, type="verify"),
            event(app_id="demo", changed_files=3, channel="live", total_bytes=total, total_files=3,
                  type="manifest", version="1.0.0"),
            message("download a.txt"),
            event(path="a.txt", sha256=a["sha256"], size=5, type="file_start"),
            event(file_downloaded=5, file_size=5, path="a.txt", total_bytes=total, total_downloaded=5,
                  type="progress"),
            message("downloaded 5 bytes (5 this run)"),
            event(path="a.txt", size=5, total_bytes=total, total_downloaded=5, type="file_done"),
            message("download bin/tool"),
            event(path="bin/tool", sha256=tool["sha256"], size=300000, type="file_start"),
            *(event(file_downloaded=done, file_size=300000, path="bin/tool", total_bytes=total,
                    total_downloaded=done + 5, type="progress") for done in tool_reads),
            message("downloaded 300000 bytes (300000 this run)"),
            event(path="bin/tool", size=300000, total_bytes=total, total_downloaded=total, type="file_done"),
            message("download empty.bin"),
            event(path="empty.bin", sha256=empty["sha256"], size=0, type="file_start"),
            message("downloaded 0 bytes (0 this run)"),
            event(path="empty.bin", size=0, total_bytes=total, total_downloaded=total, type="file_done"),
            event(changed_files=3, channel="live", total_bytes=total, type="complete", version="1.0.0"),
            message("patched 'live' to version '1.0.0' (3 changed files)"),
        ]
        self.assert_outcome(outcome, 0, "".join(line + "\n" for line in expected).encode(), b"")

    def test_repair_downloads_only_damaged_files(self):
        self.patch()
        damaged = bytearray(BIG)
        damaged[150000] ^= 0xFF
        (self.work / "game/bin/tool").write_bytes(damaged)
        (self.work / "game/a.txt").unlink()
        expected = [
            message(UNSIGNED),
            event(checked=1, path="a.txt", total=3, type="verify"),
            event(checked=2, path="bin/tool", total=3, type="verify"),
            event(checked=3, path="empty.bin", total=3, type="verify"),
            message("ok       empty.bin"),
            event(app_id="demo", changed_files=2, channel="live", total_bytes=300005, total_files=3,
                  type="manifest", version="1.0.0"),
        ]
        outcome = self.patch("--json-progress")
        self.assertEqual(outcome.status, 0, outcome.stderr)
        lines = outcome.stdout.decode().splitlines()
        self.assertEqual(lines[:6], expected)
        self.assertEqual(lines[-1], message("patched 'live' to version '1.0.0' (2 changed files)"))
        self.assertEqual(self.installed(), self.FILES)

    def test_standard_streams_closed_at_start_take_nothing_of_the_run(self):
        # Whatever the run opens first must not become its standard output or
        # error, and a stream that is not there is no stream that failed.
        for closed in ((1,), (1, 2), (0, 1, 2)):
            with self.subTest(closed=closed):
                shutil.rmtree(self.work / "game", ignore_errors=True)
                outcome = self.run_patcher("--install-dir", "game", "--server", self.server.url, "--json-progress",
                                           closed_fds=closed)
                self.assertEqual(outcome.status, 0, outcome.stderr)
                self.assertEqual(self.installed(), self.FILES)
                state = json.loads((self.work / "game/.ombrel-patch/state.json").read_bytes())
                self.assertEqual(state["version"], "1.0.0")

    def test_an_empty_install_dir_is_the_working_directory(self):
        outcome = self.run_patcher("--install-dir=", "--server", self.server.url)
        self.assertEqual((outcome.status, outcome.stderr), (0, b""))
        self.assertEqual({path: (self.work / path).read_bytes() for path in self.FILES}, self.FILES)
        self.assertTrue((self.work / ".ombrel-patch/state.json").exists())


class EventText(NginxReleaseTest):
    FILES = {'quote"back\\slash\ttab\u0001ctl/ünï.txt': b"escaped", "plain.txt": b""}
    EXECUTABLES = ()

    def test_paths_are_escaped_in_events_and_raw_utf8_elsewhere(self):
        name = 'quote"back\\slash\ttab\u0001ctl/ünï.txt'
        digest = self.manifest["files"][name]["sha256"]
        outcome = self.patch("--json-progress")
        lines = outcome.stdout.decode().splitlines()
        self.assertEqual(outcome.status, 0, outcome.stderr)
        self.assertIn(r'{"checked":2,"path":"quote\"back\\slash\ttab\u0001ctl/ünï.txt","total":2,"type":"verify"}',
                      lines)
        self.assertIn(r'{"line":"download quote\"back\\slash\ttab\u0001ctl/ünï.txt","type":"message"}', lines)
        self.assertIn(event(path=name, sha256=digest, size=7, type="file_start"), lines)
        self.assertEqual((self.work / "game" / name).read_bytes(), b"escaped")

    def test_a_release_without_files(self):
        write_release(self.work / "srv", {})
        shutil.rmtree(self.work / "srv/blobs")
        expected = [
            message(UNSIGNED),
            event(app_id="demo", changed_files=0, channel="live", total_bytes=0, total_files=0,
                  type="manifest", version="1.0.0"),
            event(changed_files=0, channel="live", total_bytes=0, type="complete", version="1.0.0"),
            message("patched 'live' to version '1.0.0' (0 changed files)"),
        ]
        self.assert_outcome(self.patch("--json-progress"), 0, "".join(line + "\n" for line in expected).encode(), b"")
        self.assertTrue((self.work / "game/.ombrel-patch/state.json").exists())


class BoundedMemory(PatcherTest):
    MEMORY_LIMIT = 320 * 1024 * 1024

    def test_a_blob_larger_than_the_memory_limit_streams_to_disk(self):
        if self.run_patcher("--help", address_space=self.MEMORY_LIMIT).status != 0:
            self.skipTest("the patcher cannot start with 320 MiB of address space (a sanitizer build)")
        content = pattern(192 * 1024 * 1024)
        write_release(self.work / "srv", {"big.pak": content})
        server = NginxServer(self.work / "srv").start()
        self.addCleanup(server.stop)

        outcome = self.run_patcher("--install-dir", "game", "--server", server.url,
                                   address_space=self.MEMORY_LIMIT)

        self.assertEqual((outcome.status, outcome.stderr), (0, b""))
        self.assertTrue((self.work / "game" / "big.pak").read_bytes() == content)


class ExecuteBits(NginxReleaseTest):
    def test_new_files_take_the_umask_and_the_manifest_flag(self):
        # All three execute bits are set, whatever the mask took away.
        for umask, executable, plain in [(0o022, 0o755, 0o644), (0o027, 0o751, 0o640)]:
            with self.subTest(umask=oct(umask)):
                self.patch(umask=umask)
                self.assertEqual(mode_of(self.work / "game/bin/tool"), executable)
                self.assertEqual(mode_of(self.work / "game/a.txt"), plain)
                self.assertEqual(mode_of(self.work / "game/empty.bin"), plain)
                shutil.rmtree(self.work / "game")

    def test_wrong_bits_alone_are_repaired_without_download(self):
        self.patch()
        cases = {"bin/tool": (0o600, 0o711), "a.txt": (0o4755, 0o4644), "empty.bin": (0o700, 0o600)}
        for path, (before, _after) in cases.items():
            os.chmod(self.work / "game" / path, before)
        self.assert_outcome(self.patch(), 0, text_run("ok       a.txt", "ok       bin/tool", "ok       empty.bin",
                                                      changed=0), b"")
        self.assertEqual({path: mode_of(self.work / "game" / path) for path in cases},
                         {path: after for path, (_before, after) in cases.items()})


class TargetPlace(NginxReleaseTest):
    FILES = {"x.bin": BIG}
    EXECUTABLES = ("x.bin",)

    def test_a_link_to_a_correct_file_counts_and_its_file_gets_the_bits(self):
        outside = self.work / "outside.bin"
        outside.write_bytes(BIG)
        os.chmod(outside, 0o644)
        (self.work / "game").mkdir()
        (self.work / "game/x.bin").symlink_to(outside)
        self.assert_outcome(self.patch(), 0, text_run("ok       x.bin", changed=0), b"")
        self.assertTrue((self.work / "game/x.bin").is_symlink())
        self.assertEqual(mode_of(outside), 0o755)

    def test_links_at_the_target_are_replaced_and_what_they_lead_to_stays(self):
        outside = self.work / "outside.bin"
        for name, leads_to in [("wrong file", outside), ("nowhere", self.work / "missing")]:
            with self.subTest(name):
                outside.write_bytes(b"something else")
                game = self.work / "game"
                game.mkdir(exist_ok=True)
                (game / "x.bin").unlink(missing_ok=True)
                (game / "x.bin").symlink_to(leads_to)
                self.assert_outcome(self.patch(), 0, text_run(
                    "download x.bin", "downloaded 300000 bytes (300000 this run)", changed=1), b"")
                self.assertFalse((game / "x.bin").is_symlink())
                self.assertEqual((game / "x.bin").read_bytes(), BIG)
                self.assertEqual(outside.read_bytes(), b"something else")

    def test_a_file_where_the_directory_should_be_fails_to_create_it(self):
        write_release(self.work / "srv", {"sub/x.bin": b"x"})
        (self.work / "game").mkdir()
        (self.work / "game/sub").write_bytes(b"in the way")
        self.assert_outcome(self.patch(), 1, text_lines("download sub/x.bin"),
                            error_report("create game/sub", "File exists (os error 17)").encode())
        self.assertEqual((self.work / "game/sub").read_bytes(), b"in the way")

    def test_a_directory_at_the_target_fails_and_keeps_the_part_file(self):
        (self.work / "game/x.bin/inside").mkdir(parents=True)
        part = f"game/x.bin.{self.manifest['files']['x.bin']['sha256'][:12]}.part"
        outcome = self.patch()
        self.assert_outcome(outcome, 1, text_lines("download x.bin", "downloaded 300000 bytes (300000 this run)"),
                            error_report("remove game/x.bin", "Is a directory (os error 21)").encode())
        self.assertEqual((self.work / part).read_bytes(), BIG)
        self.assertFalse((self.work / "game/.ombrel-patch").exists())

        (self.work / "game/x.bin/inside").rmdir()
        (self.work / "game/x.bin").rmdir()
        os.remove(self.work / "srv/blobs" / self.manifest["files"]["x.bin"]["sha256"])
        self.assert_outcome(self.patch(), 0, text_run("download x.bin", "resume   already have 300000 bytes",
                                                      changed=1), b"")
        self.assertEqual((self.work / "game/x.bin").read_bytes(), BIG)
        self.assertEqual(mode_of(self.work / "game/x.bin"), 0o755)


def state_document(manifest, updated_unix):
    """state.json as the tool must write it, byte for byte."""
    entries = ",\n".join(
        f'    {json.dumps(path, ensure_ascii=False)}: {{\n      "size": {entry["size"]},\n'
        f'      "sha256": "{entry["sha256"]}",\n'
        f'      "executable": {"true" if entry["executable"] else "false"}\n    }}'
        for path, entry in sorted(manifest["files"].items(), key=lambda item: item[0].encode()))
    return (
        '{\n  "schema": 1,\n  "app_id": "demo",\n  "channel": "live",\n  "version": "1.0.0",\n'
        f'  "updated_unix": {updated_unix},\n  "files": {{\n{entries}\n  }}\n}}').encode()


class StateFile(NginxReleaseTest):
    FILES = {"b.txt": b"bee", "B.txt": b"big bee", "dir/run": b"#!/bin/sh\n", 'dir/"é"\u0001': b""}
    EXECUTABLES = ("dir/run",)

    def test_state_is_written_where_asked(self):
        absolute = self.work / "elsewhere" / "state"
        cases = [
            ((), self.work / "game/.ombrel-patch/state.json"),
            (("--state-dir", "st/inner"), self.work / "game/st/inner/state.json"),
            (("--state-dir", str(absolute)), absolute / "state.json"),
        ]
        for options, state_file in cases:
            with self.subTest(options=options):
                before = int(time.time())
                outcome = self.patch(*options)
                after = int(time.time())
                self.assertEqual(outcome.status, 0, outcome.stderr)
                written = state_file.read_bytes()
                stamp = json.loads(written)["updated_unix"]
                self.assertTrue(before <= stamp <= after, (before, stamp, after))
                self.assertEqual(written, state_document(self.manifest, stamp))
                self.assertFalse(state_file.with_name("state.json.tmp").exists())


class FailurePartWay(NginxReleaseTest):
    FILES = {"a.txt": b"a", "b.txt": b"bb", "c.txt": b"ccc"}
    EXECUTABLES = ("a.txt",)

    def test_failure_in_job_two_of_three_keeps_job_one(self):
        state_file = self.work / "game/.ombrel-patch/state.json"
        state_file.parent.mkdir(parents=True)
        state_file.write_bytes(b"earlier state")
        blob = self.manifest["files"]["b.txt"]["sha256"]
        os.remove(self.work / "srv/blobs" / blob)
        address = f"{self.server.url}/blobs/{blob}"
        outcome = self.patch()
        self.assert_outcome(
            outcome, 1,
            text_lines("download a.txt", "downloaded 1 bytes (1 this run)", "download b.txt"),
            error_report("download " + address, address + ": status code 404").encode())
        self.assertEqual((self.work / "game/a.txt").read_bytes(), b"a")
        self.assertEqual(mode_of(self.work / "game/a.txt"), 0o755)
        self.assertFalse((self.work / "game/c.txt").exists())
        self.assertEqual(state_file.read_bytes(), b"earlier state")
        self.assertEqual(sorted(os.listdir(self.work / "game")), [".ombrel-patch", "a.txt"])

    def test_a_failure_in_json_mode_leaves_only_the_events_before_it(self):
        a, b = (self.manifest["files"][path] for path in ("a.txt", "b.txt"))
        os.remove(self.work / "srv/blobs" / b["sha256"])
        address = f"{self.server.url}/blobs/{b['sha256']}"
        expected = [
            message(UNSIGNED),
            *(event(checked=number, path=path, total=3, type="verify")
              for number, path in enumerate(("a.txt", "b.txt", "c.txt"), start=1)),
            event(app_id="demo", changed_files=3, channel="live", total_bytes=6, total_files=3,
                  type="manifest", version="1.0.0"),
            message("download a.txt"),
            event(path="a.txt", sha256=a["sha256"], size=1, type="file_start"),
            event(file_downloaded=1, file_size=1, path="a.txt", total_bytes=6, total_downloaded=1, type="progress"),
            message("downloaded 1 bytes (1 this run)"),
            event(path="a.txt", size=1, total_bytes=6, total_downloaded=1, type="file_done"),
            message("download b.txt"),
            event(path="b.txt", sha256=b["sha256"], size=2, type="file_start"),
        ]
        self.assert_outcome(self.patch("--json-progress"), 1, "".join(line + "\n" for line in expected).encode(),
                            error_report("download " + address, address + ": status code 404").encode())
        self.assertFalse((self.work / "game/.ombrel-patch").exists())


class PartFileTest(OneBlobTest):
    """One 300000-byte file, big.bin, whose blob answer each test chooses."""

    CONTENT = BIG

    def leave_part(self, data):
        self.game.mkdir(exist_ok=True)
        self.part.write_bytes(data)

    def patch(self, *options):
        return self.run_patcher("--install-dir", "game", "--server", self.server.base, *options)

    def progress_counts(self, outcome):
        events = [json.loads(line) for line in outcome.stdout.splitlines()]
        return [(e["file_downloaded"], e["total_downloaded"]) for e in events if e["type"] == "progress"]

    def assert_reads_up_to(self, counts, start, end):
        """Progress after each read: from `start` to `end` in steps of 1 to
        131072 bytes, however the transport split the body."""
        self.assertEqual(counts[-1], (end, end))
        steps = [later[0] - earlier[0] for earlier, later in zip([(start, start)] + counts, counts)]
        self.assertTrue(all(1 <= step <= 131072 for step in steps), steps)
        self.assertTrue(all(file == total for file, total in counts), counts)

    def assert_installed(self):
        self.assertEqual(self.target.read_bytes(), BIG)
        self.assertFalse(self.part.exists())


class CompletePart(PartFileTest):
    def test_a_complete_part_is_installed_without_a_request(self):
        self.leave_part(BIG)
        outcome = self.patch("--json-progress")
        expected = [
            message(UNSIGNED),
            event(checked=1, path="big.bin", total=1, type="verify"),
            event(app_id="demo", changed_files=1, channel="live", total_bytes=300000, total_files=1,
                  type="manifest", version="1.0.0"),
            message("download big.bin"),
            event(path="big.bin", sha256=self.digest, size=300000, type="file_start"),
            message("resume   already have 300000 bytes"),
            event(file_downloaded=300000, file_size=300000, path="big.bin", total_bytes=300000,
                  total_downloaded=300000, type="progress"),
            event(path="big.bin", size=300000, total_bytes=300000, total_downloaded=300000, type="file_done"),
            event(changed_files=1, channel="live", total_bytes=300000, type="complete", version="1.0.0"),
            message("patched 'live' to version '1.0.0' (1 changed files)"),
        ]
        self.assert_outcome(outcome, 0, "".join(line + "\n" for line in expected).encode(), b"")
        self.assertEqual(self.ranges_asked(), [])
        self.assert_installed()

    def test_a_complete_part_with_the_wrong_digest_is_removed(self):
        wrong = bytes(300000)
        self.leave_part(wrong)
        self.serve_blob(Reply(body=BIG, ranges=True))
        outcome = self.patch()
        self.assert_outcome(outcome, 1, text_lines("download big.bin", "resume   already have 300000 bytes"),
                            error_report(f"downloaded blob {self.digest} but hash was {sha256(wrong)}").encode())
        self.assertEqual(self.ranges_asked(), [])
        self.assertEqual(os.listdir(self.game), [])

        self.assert_outcome(self.patch(), 0, text_run(
            "download big.bin", "downloaded 300000 bytes (300000 this run)", changed=1), b"")
        self.assertEqual(self.ranges_asked(), [None])
        self.assert_installed()

    def test_an_oversized_part_that_cannot_be_removed_stops_the_run(self):
        # A directory with something in it is longer than a one-byte file and
        # cannot be removed as a file. The part lies beside the target's name,
        # whatever "." pieces the manifest path holds.
        prefix = sha256(b"1")[:12]
        for path, shown in [("one.bin", "game/one.bin"), ("sub/./one.bin", "game/sub/one.bin")]:
            with self.subTest(path):
                self.server.route("/channels/live.json",
                                  Reply(body=json.dumps(manifest_for({path: b"1"})).encode()))
                self.server.requests.clear()
                part = self.work / f"{shown}.{prefix}.part"
                (part / "inside").mkdir(parents=True)
                self.assert_outcome(self.patch(), 1, text_lines(f"download {path}"), error_report(
                    f"remove {shown}.{prefix}.part", "Is a directory (os error 21)").encode())
                self.assertTrue((part / "inside").is_dir())
                self.assertEqual([request.path for request in self.server.requests], ["/channels/live.json"])

    def test_a_path_ending_in_a_separator_names_no_file_to_rename_onto(self):
        # The system takes "big.bin/" for a directory that a file cannot
        # become: every run fails at the rename, the checked part file stays,
        # and a file already at "big.bin" is neither taken for the listed one
        # nor touched.
        for path in ("big.bin/", "big.bin/."):
            with self.subTest(path):
                self.server.route("/channels/live.json",
                                  Reply(body=json.dumps(manifest_for({path: BIG})).encode()))
                self.serve_blob(Reply(body=BIG, ranges=True))
                self.game.mkdir(exist_ok=True)
                self.target.write_bytes(BIG)
                shown = f"game/{path}"
                report = error_report(f"replace {shown} with {self.part.relative_to(self.work)}",
                                      "Not a directory (os error 20)").encode()
                self.assert_outcome(self.patch(), 1, text_lines(
                    f"download {path}", "downloaded 300000 bytes (300000 this run)"), report)
                self.assert_outcome(self.patch(), 1, text_lines(
                    f"download {path}", "resume   already have 300000 bytes"), report)
                self.assertEqual(self.ranges_asked(), [None])
                self.assertEqual(self.target.read_bytes(), BIG)
                self.assertEqual(self.part.read_bytes(), BIG)
                self.server.requests.clear()
                self.part.unlink()

    def test_an_oversized_part_is_removed_and_the_blob_fetched_whole(self):
        self.leave_part(BIG + b"tail")
        self.serve_blob(Reply(body=BIG, ranges=True))
        self.assert_outcome(self.patch(), 0, text_run(
            "download big.bin", "downloaded 300000 bytes (300000 this run)", changed=1), b"")
        self.assertEqual(self.ranges_asked(), [None])
        self.assert_installed()


class Resume(PartFileTest):
    def test_a_part_of_1000_bytes_is_continued_or_restarted(self):
        # The first event of a continued part reports the bytes already there.
        cases = [
            ("server honours Range", Reply(body=BIG, ranges=True),
             ["downloaded 300000 bytes (299000 this run)"], [(1000, 1000)], 1000),
            ("server ignores Range", Reply(body=BIG),
             ["resume   server ignored Range; restarting download", "downloaded 300000 bytes (300000 this run)"],
             [], 0),
        ]
        for name, reply, lines, first_progress, reads_from in cases:
            with self.subTest(name):
                self.serve_blob(reply)
                self.server.requests.clear()
                self.leave_part(BIG[:1000])
                self.target.unlink(missing_ok=True)
                self.assert_outcome(self.patch(), 0, text_run("download big.bin", *lines, changed=1), b"")
                self.assert_installed()

                self.leave_part(BIG[:1000])
                self.target.unlink()
                outcome = self.patch("--json-progress")
                self.assertEqual(outcome.status, 0, outcome.stderr)
                counts = self.progress_counts(outcome)
                self.assertEqual(counts[:len(first_progress)], first_progress)
                self.assert_reads_up_to(counts[len(first_progress):], reads_from, 300000)
                self.assertEqual(self.ranges_asked(), ["bytes=1000-"] * 2)
                self.assert_installed()

    def test_a_redirected_resumed_request_asks_for_the_same_range(self):
        self.serve_blob(redirect("/mirror/big.bin", status=307))
        self.server.route("/mirror/big.bin", Reply(body=BIG, ranges=True))
        self.leave_part(BIG[:1000])
        self.assert_outcome(self.patch(), 0, text_run(
            "download big.bin", "downloaded 300000 bytes (299000 this run)", changed=1), b"")
        self.assertEqual([(request.path, request.header("Range")) for request in self.server.requests[1:]],
                         [(self.blob_path, "bytes=1000-"), ("/mirror/big.bin", "bytes=1000-")])
        self.assert_installed()

    def test_answers_refused_for_a_resumed_request_leave_the_part(self):
        cases = [
            (Reply(status=416), ["download " + self.blob_address, self.blob_address + ": status code 416"]),
            (Reply(status=204), [self.blob_address + " returned HTTP 204"]),
            (Reply(status=302), [self.blob_address + " returned HTTP 302"]),
        ]
        for reply, chain in cases:
            with self.subTest(status=reply.status):
                self.serve_blob(reply)
                self.leave_part(BIG[:1000])
                self.assert_outcome(self.patch(), 1, text_lines("download big.bin"),
                                    error_report(*chain).encode())
                self.assertEqual(self.part.read_bytes(), BIG[:1000])
                self.assertFalse(self.target.exists())

    def test_encoded_blob_bodies_are_decoded(self):
        for name, reply in [("gzip", Reply(body=BIG, gzip=True)), ("chunked", Reply(body=BIG, chunked=True)),
                            ("gzip and chunked", Reply(body=BIG, gzip=True, chunked=True)),
                            ("gzip in three members",
                             gzipped(gzip_member(BIG[:1]) + gzip_member(BIG[1:200000]) + gzip_member(BIG[200000:])))]:
            with self.subTest(name):
                self.serve_blob(reply)
                self.target.unlink(missing_ok=True)
                self.assert_outcome(self.patch(), 0, text_run(
                    "download big.bin", "downloaded 300000 bytes (300000 this run)", changed=1), b"")
                self.assert_installed()

    def test_a_blob_in_any_other_coding_is_written_as_sent(self):
        # Only gzip is decoded; the digest judges whatever else arrives.
        for coding in ["none", "br"]:
            with self.subTest(coding):
                self.serve_blob(Reply(body=BIG, headers={"Content-Encoding": coding}))
                self.target.unlink(missing_ok=True)
                self.assert_outcome(self.patch(), 0, text_run(
                    "download big.bin", "downloaded 300000 bytes (300000 this run)", changed=1), b"")
                self.assert_installed()

        compressed = gzip.compress(BIG)
        self.serve_blob(Reply(body=compressed, headers={"Content-Encoding": "br"}))
        self.target.unlink()
        self.assert_outcome(
            self.patch(), 1,
            text_lines("download big.bin", f"downloaded {len(compressed)} bytes ({len(compressed)} this run)"),
            error_report(f"downloaded {len(compressed)} bytes for big.bin, expected 300000").encode())
        self.assertFalse(self.target.exists())

    def test_a_206_answer_to_a_plain_request_is_written_from_the_start(self):
        self.serve_blob(Reply(status=206, body=BIG))
        self.assert_outcome(self.patch(), 0, text_run(
            "download big.bin", "downloaded 300000 bytes (300000 this run)", changed=1), b"")
        self.assertEqual(self.ranges_asked(), [None])
        self.assert_installed()

    def test_a_transfer_cut_short_resumes_from_what_reached_the_part(self):
        self.serve_blob(Reply(body=BIG, cut_after=100000))
        self.assert_outcome(self.patch(), 1, text_lines("download big.bin"), error_report(
            "download " + self.blob_address,
            f"{self.blob_address}: Transferred a partial file: transfer closed with 200000 bytes remaining to read",
        ).encode())
        self.assertEqual(self.part.read_bytes(), BIG[:100000])

        self.serve_blob(Reply(body=BIG, ranges=True))
        self.assert_outcome(self.patch(), 0, text_run(
            "download big.bin", "downloaded 300000 bytes (200000 this run)", changed=1), b"")
        self.assertEqual(self.ranges_asked(), [None, "bytes=100000-"])
        self.assert_installed()


class WrongBodies(PartFileTest):
    def test_an_empty_file_is_requested_and_installed(self):
        self.server.route("/channels/live.json", Reply(body=json.dumps(manifest_for({"empty.bin": b""})).encode()))
        empty_path = "/blobs/" + sha256(b"")
        self.server.route(empty_path, Reply(body=b""))
        self.assert_outcome(self.patch(), 0, text_run(
            "download empty.bin", "downloaded 0 bytes (0 this run)", changed=1), b"")
        self.assertEqual([r.header("Range") for r in self.server.requests if r.path == empty_path], [None])
        self.assertEqual(sorted(os.listdir(self.game)), [".ombrel-patch", "empty.bin"])
        self.assertEqual((self.game / "empty.bin").read_bytes(), b"")

    def test_a_body_longer_than_the_file_stops_one_read_past_it(self):
        # Far longer than the file: the download stops reading once the part
        # holds more than the file, instead of taking whatever is sent.
        self.serve_blob(Reply(body=BIG + bytes(4_000_000)))
        outcome = self.patch()
        read_past = self.part.stat().st_size
        self.assertGreater(read_past, 300000)
        self.assertLessEqual(read_past, 300000 + 131072)
        self.assert_outcome(
            outcome, 1,
            text_lines("download big.bin", f"downloaded {read_past} bytes ({read_past} this run)"),
            error_report(f"downloaded {read_past} bytes for big.bin, expected 300000").encode())

        self.serve_blob(Reply(body=BIG, ranges=True))
        self.assert_outcome(self.patch(), 0, text_run(
            "download big.bin", "downloaded 300000 bytes (300000 this run)", changed=1), b"")
        self.assertEqual(self.ranges_asked(), [None, None])
        self.assert_installed()

    def test_gzip_damage_fails_the_download_and_keeps_what_decoded(self):
        member = gzip_member(BIG)
        cases = [
            ("cut mid-stream", gzipped(member[:len(member) // 2]), "the body ends inside a member"),
            ("without its trailer", gzipped(member[:-8]), "the body ends inside a member"),
            ("with a wrong checksum", gzipped(member[:-8] + bytes(4) + member[-4:]), "incorrect data check"),
            ("with trailing garbage", gzipped(member + b"garbage"), "incorrect header check"),
        ]
        for name, reply, detail in cases:
            with self.subTest(name):
                self.serve_blob(reply)
                self.part.unlink(missing_ok=True)
                self.assert_outcome(self.patch(), 1, text_lines("download big.bin"), error_report(
                    "download " + self.blob_address, f"{self.blob_address}: corrupt gzip data: {detail}").encode())
                self.assertEqual(self.part.read_bytes(), BIG[:self.part.stat().st_size])
                self.assertFalse(self.target.exists())

    def test_one_byte_too_many_fails_on_length(self):
        self.serve_blob(Reply(body=BIG + b"!"))
        self.assert_outcome(
            self.patch(), 1, text_lines("download big.bin", "downloaded 300001 bytes (300001 this run)"),
            error_report("downloaded 300001 bytes for big.bin, expected 300000").encode())
        self.assertEqual(self.part.read_bytes(), BIG + b"!")

    def test_wrong_contents_fail_the_digest_and_remove_the_part(self):
        self.game.mkdir()
        self.target.write_bytes(b"old release")
        wrong = bytes(300000)
        self.serve_blob(Reply(body=wrong))
        self.assert_outcome(
            self.patch(), 1,
            text_lines("download big.bin", "downloaded 300000 bytes (300000 this run)"),
            error_report(f"downloaded blob {self.digest} but hash was {sha256(wrong)}").encode())
        self.assertEqual(os.listdir(self.game), ["big.bin"])
        self.assertEqual(self.target.read_bytes(), b"old release")

    def test_a_part_of_another_version_is_left_alone(self):
        older = self.game / "big.bin.0123456789ab.part"
        self.game.mkdir()
        older.write_bytes(b"older version")
        self.serve_blob(Reply(body=BIG, ranges=True))
        self.assert_outcome(self.patch(), 0, text_run(
            "download big.bin", "downloaded 300000 bytes (300000 this run)", changed=1), b"")
        self.assertEqual(self.ranges_asked(), [None])
        self.assertEqual(older.read_bytes(), b"older version")
        self.assert_installed()


if __name__ == "__main__":
    unittest.main()
