"""What a hostile manifest or another local user must never get the patcher
to do: act on a file the manifest does not name, or write through a link."""

import json
import os
import shutil
import subprocess
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))

from fault_server import FaultServer, Reply, pattern  # noqa: E402
from harness import RUN_TIMEOUT_SECONDS, OpenGate, PatcherTest, error_report  # noqa: E402
from release import manifest_for, sha256  # noqa: E402


class HostileServerTest(PatcherTest):
    """A fault server whose manifest and blobs each test chooses; the install is `game`."""

    def setUp(self):
        super().setUp()
        self.server = FaultServer().start()
        self.addCleanup(self.server.stop)
        self.game = self.work / "game"
        self.game.mkdir()

    def serve_release(self, files):
        """`files` maps manifest keys to contents; every blob honours Range."""
        self.server.route("/channels/live.json", Reply(body=json.dumps(manifest_for(files)).encode()))
        for data in files.values():
            self.server.route("/blobs/" + sha256(data), Reply(body=data, ranges=True))

    def patch(self, *options):
        return self.run_patcher("--install-dir", "game", "--server", self.server.base, *options)

    def requested_paths(self):
        return [request.path for request in self.server.requests]


class NulInManifestKey(HostileServerTest):
    def test_a_key_holding_nul_is_refused_before_any_file_is_touched(self):
        # Cut at the NUL, each key would name an installed file, which the run
        # would then append to and delete on the digest mismatch.
        cases = [
            ({"options.cfg\0x": pattern(3000)}, {"options.cfg": b"player settings 19b"}),
            ({"x": b"xx", "x\0y": pattern(3000)}, {"x": b"xx"}),
        ]
        for files, installed in cases:
            bad_key = next(key for key in files if "\0" in key)
            with self.subTest(key=bad_key):
                self.server.requests.clear()
                for name, data in installed.items():
                    (self.game / name).write_bytes(data)
                self.serve_release(files)
                self.assert_outcome(self.patch(), 1, b"",
                                    error_report(f"unsafe path component in {bad_key}").encode())
                self.assertEqual({path.name: path.read_bytes() for path in self.game.iterdir()}, installed)
                self.assertEqual(self.requested_paths(), ["/channels/live.json"])
                for name in installed:
                    (self.game / name).unlink()


class LinksWhereThePatcherWrites(HostileServerTest):
    CONTENT = pattern(3000)

    def setUp(self):
        super().setUp()
        self.serve_release({"big.bin": self.CONTENT})
        self.blob_path = "/blobs/" + sha256(self.CONTENT)
        self.outside = self.work / "outside.bin"

    def assert_downloaded_whole_past(self, part, outside_contents):
        """The run fetched big.bin whole, without Range, and put it in place;
        the part path is gone and `self.outside` is as it was (absent when
        `outside_contents` is None)."""
        self.assert_outcome(self.patch(), 0, b"warning: manifest is unsigned\n"
                                             b"download big.bin\n"
                                             b"downloaded 3000 bytes (3000 this run)\n"
                                             b"patched 'live' to version '1.0.0' (1 changed files)\n", b"")
        self.assertEqual([(r.path, r.header("Range")) for r in self.server.requests[1:]],
                         [(self.blob_path, None)])
        self.assertEqual((self.game / "big.bin").read_bytes(), self.CONTENT)
        self.assertFalse(os.path.lexists(part))
        if outside_contents is None:
            self.assertFalse(os.path.lexists(self.outside))
        else:
            self.assertEqual(self.outside.read_bytes(), outside_contents)
            self.assertEqual(os.stat(self.outside).st_mode & 0o7777, 0o600)

    def test_a_part_file_that_is_a_link_is_removed_and_the_download_starts_afresh(self):
        part = self.game / f"big.bin.{sha256(self.CONTENT)[:12]}.part"
        # Shorter than the file (resumed), the whole file (installed without a
        # request), longer (removed), and a link that leads nowhere (created).
        cases = [("shorter", pattern(60)), ("complete", self.CONTENT), ("longer", pattern(4000)), ("dangling", None)]
        for name, outside_contents in cases:
            with self.subTest(name):
                self.server.requests.clear()
                (self.game / "big.bin").unlink(missing_ok=True)
                self.outside.unlink(missing_ok=True)
                if outside_contents is not None:
                    self.outside.write_bytes(outside_contents)
                    os.chmod(self.outside, 0o600)
                part.symlink_to(self.outside)

                self.assert_downloaded_whole_past(part, outside_contents)
                self.assertFalse((self.game / "big.bin").is_symlink())

    def test_a_part_file_with_another_name_is_removed_and_the_download_starts_afresh(self):
        # A second hard link makes the part another file's contents: resuming
        # would append to that file, restarting would empty it, and a complete
        # part would carry it into the install.
        part = self.game / f"big.bin.{sha256(self.CONTENT)[:12]}.part"
        cases = [("shorter, Range honoured", pattern(60), True), ("shorter, Range ignored", pattern(60), False),
                 ("complete", self.CONTENT, True)]
        for name, outside_contents, ranges in cases:
            with self.subTest(name):
                self.server.route(self.blob_path, Reply(body=self.CONTENT, ranges=ranges))
                self.server.requests.clear()
                (self.game / "big.bin").unlink(missing_ok=True)
                self.outside.write_bytes(outside_contents)
                os.chmod(self.outside, 0o600)
                os.link(self.outside, part)

                self.assert_downloaded_whole_past(part, outside_contents)
                self.assertNotEqual(os.stat(self.game / "big.bin").st_ino, os.stat(self.outside).st_ino)
                self.outside.unlink()

    def test_a_stale_temporary_state_file_that_is_not_a_plain_file_is_replaced(self):
        # A FIFO would hold the run, and with it the install lock, forever; a
        # second name or a link would have the state written into another
        # file. Whatever stands there is removed and the temporary made anew.
        temporary = self.game / ".ombrel-patch/state.json.tmp"
        cases = [("fifo", lambda: os.mkfifo(temporary)),
                 ("second name", lambda: os.link(self.outside, temporary)),
                 ("link", lambda: temporary.symlink_to(self.outside))]
        for name, plant in cases:
            with self.subTest(name):
                shutil.rmtree(self.game)
                temporary.parent.mkdir(parents=True)
                self.outside.write_bytes(b"not the state")
                plant()
                patcher = self.start_patcher("--install-dir", "game", "--server", self.server.base,
                                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                try:
                    stdout, stderr = patcher.communicate(timeout=RUN_TIMEOUT_SECONDS)
                except subprocess.TimeoutExpired:
                    self.fail(f"the run still waits after {RUN_TIMEOUT_SECONDS} s")
                finally:
                    patcher.stdout.close()
                    patcher.stderr.close()
                self.assertEqual((patcher.returncode, stderr), (0, b""))
                self.assertTrue(stdout.endswith(b"patched 'live' to version '1.0.0' (1 changed files)\n"), stdout)
                self.assertEqual(json.loads((self.game / ".ombrel-patch/state.json").read_bytes())["version"],
                                 "1.0.0")
                self.assertFalse(os.path.lexists(temporary))
                self.assertEqual(self.outside.read_bytes(), b"not the state")
                self.assertEqual(os.stat(self.outside).st_nlink, 1)


class RacesOnPathsTheRunLookedAt(HostileServerTest):
    """Another local user who can write into the install changes a path
    after the run looked at it; the run acts on what it looked at or fails,
    and never writes outside the install or installs bytes it did not check."""

    CONTENT = pattern(3000)

    def wait_for_request(self, path, process):
        deadline = time.monotonic() + RUN_TIMEOUT_SECONDS
        while path not in self.requested_paths():
            self.assertIsNone(process.poll(), "the run ended before its request")
            self.assertLess(time.monotonic(), deadline, f"no request for {path}")
            time.sleep(0.02)

    def finish(self, process):
        try:
            stdout, stderr = process.communicate(timeout=RUN_TIMEOUT_SECONDS)
        except subprocess.TimeoutExpired:
            self.fail(f"the run still waits after {RUN_TIMEOUT_SECONDS} s")
        finally:
            process.stdout.close()
            process.stderr.close()
        return process.returncode, stdout, stderr

    def start(self):
        return self.start_patcher("--install-dir", "game", "--server", self.server.base,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def test_a_directory_swapped_for_a_link_while_the_server_answers_gets_nothing_outside(self):
        # The run has made (or found) game/sub and asked for the blob of
        # sub/a.bin; the answer waits until the directory has been moved
        # aside and a link to an outside directory put in its place.
        outside = self.work / "outside"
        for case in ("made by the run", "there before the run"):
            with self.subTest(case):
                self.server.requests.clear()
                for path in (self.game, outside):
                    shutil.rmtree(path, ignore_errors=True)
                    path.mkdir()
                if case == "there before the run":
                    (self.game / "sub").mkdir()
                self.server.route("/channels/live.json",
                                  Reply(body=json.dumps(manifest_for({"sub/a.bin": self.CONTENT})).encode()))
                blob = "/blobs/" + sha256(self.CONTENT)
                self.server.route(blob, Reply(body=self.CONTENT, stall_before_headers=True))
                process = self.start()
                self.wait_for_request(blob, process)
                (self.game / "sub").rename(self.game / "sub.moved")
                (self.game / "sub").symlink_to(outside)
                self.server.release_stall()

                status, _stdout, stderr = self.finish(process)
                self.assertEqual(list(outside.iterdir()), [])
                self.assertEqual((status, stderr), (0, b""))
                self.assertEqual((self.game / "sub.moved/a.bin").read_bytes(), self.CONTENT)

    def test_an_install_path_swapped_for_a_link_after_the_lock_prunes_only_the_install(self):
        # The run locked and checked the install directory, then asked for
        # the manifest; the answer waits until the install has been moved
        # aside and a link to another directory, full of someone's files,
        # put at its path. Pruning walks what was locked.
        victim = self.work / "home"
        (victim / "photos").mkdir(parents=True)
        (victim / "precious.doc").write_bytes(b"keep")
        (victim / "photos/p1.jpg").write_bytes(b"keep too")
        self.game.mkdir(exist_ok=True)
        (self.game / "old.txt").write_bytes(b"not listed")
        self.server.route("/channels/live.json", Reply(body=json.dumps(manifest_for({"a.bin": self.CONTENT})).encode(),
                                                        stall_before_headers=True))
        self.server.route("/blobs/" + sha256(self.CONTENT), Reply(body=self.CONTENT))
        process = self.start_patcher("--install-dir", "game", "--server", self.server.base, "--prune",
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.wait_for_request("/channels/live.json", process)
        self.game.rename(self.work / "game.moved")
        self.game.symlink_to(victim)
        self.server.release_stall()

        status, stdout, stderr = self.finish(process)
        self.assertEqual((status, stderr), (0, b""))
        self.assertNotIn(b"precious", stdout)
        self.assertEqual(sorted(str(path.relative_to(victim)) for path in victim.rglob("*")),
                         ["photos", "photos/p1.jpg", "precious.doc"])
        moved = self.work / "game.moved"
        self.assertEqual((moved / "a.bin").read_bytes(), self.CONTENT)
        self.assertFalse((moved / "old.txt").exists())

    def test_a_checked_part_swapped_before_its_rename_is_not_installed(self):
        # A complete part is checked through the handle it was opened with;
        # while that open is held, the racer moves the checked file aside
        # and puts a file of its own, of the same length, under the part's
        # name.
        part = self.game / f"big.bin.{sha256(self.CONTENT)[:12]}.part"
        part.write_bytes(self.CONTENT)
        racer = self.game / "racer"
        racer.write_bytes(b"r" * len(self.CONTENT))
        self.serve_release({"big.bin": self.CONTENT})
        try:
            gate = OpenGate(part)
        except OSError as error:
            self.skipTest(f"cannot hold opens here (fanotify needs CAP_SYS_ADMIN): {error}")
        try:
            process = self.start()
            held = gate.wait_for_open(process.pid)
            self.assertIsNotNone(held, "the run never opened its part file")
            part.rename(self.game / "checked")
            racer.rename(part)
            gate.allow(held)
        finally:
            gate.close()

        status, stdout, stderr = self.finish(process)
        shown_part = f"game/big.bin.{sha256(self.CONTENT)[:12]}.part"
        self.assertEqual((status, stdout, stderr.decode()), (1, b"warning: manifest is unsigned\n"
                                                                b"download big.bin\n"
                                                                b"resume   already have 3000 bytes\n",
                                                             error_report(f"replace game/big.bin with {shown_part}",
                                                                          "another file took the place of the "
                                                                          "checked part file; it was removed")))
        self.assertFalse(os.path.lexists(self.game / "big.bin"))
        self.assertEqual((self.game / "checked").read_bytes(), self.CONTENT)

    def test_a_fifo_put_in_place_of_a_part_while_the_server_answers_does_not_hold_the_run(self):
        part = self.game / f"big.bin.{sha256(self.CONTENT)[:12]}.part"
        part.write_bytes(self.CONTENT[:1000])
        self.serve_release({"big.bin": self.CONTENT})
        blob = "/blobs/" + sha256(self.CONTENT)
        self.server.route(blob, Reply(body=self.CONTENT, ranges=True, stall_before_headers=True))
        process = self.start()
        self.wait_for_request(blob, process)
        part.unlink()
        os.mkfifo(part)
        self.server.release_stall()

        status, stdout, stderr = self.finish(process)
        self.assertEqual((status, stdout, stderr.decode()), (1, b"warning: manifest is unsigned\n"
                                                                b"download big.bin\n",
                                                             error_report(f"open {part.relative_to(self.work)}",
                                                                          "No such device or address (os error 6)")))
        self.server.route(blob, Reply(body=self.CONTENT, ranges=True))
        self.assertEqual(self.patch().status, 0)
        self.assertEqual((self.game / "big.bin").read_bytes(), self.CONTENT)


class LinksOfOtherUsers(HostileServerTest):
    """Root runs on an install where another user (65534) owns the install
    or a folder in it: a link that user could have made or pointed anywhere
    is not followed, so nothing outside the install changes."""

    OTHER = 65534
    NEW = pattern(3000)

    def prepare(self, outside, files, executables, mode):
        """An empty install, the release of `files` served, and outside/x.bin
        with `mode`: the listed contents where it is to stand for an
        executable (so only its mode could change), other bytes elsewhere."""
        self.server.requests.clear()
        for path in (self.game, outside):
            shutil.rmtree(path, ignore_errors=True)
            path.mkdir()
        (outside / "x.bin").write_bytes(self.NEW if executables else b"old")
        os.chmod(outside / "x.bin", mode)
        self.server.route("/channels/live.json", Reply(body=json.dumps(
            manifest_for(files, executables=executables)).encode()))
        for data in files.values():
            self.server.route("/blobs/" + sha256(data), Reply(body=data))

    def assert_outside_kept(self, outcome, outside, executables, mode, refused_link):
        """With `refused_link` ("{link}: {why}"), the run failed naming it and
        outside/x.bin kept its bytes and mode; without, the link was followed."""
        if refused_link is None:
            self.assertEqual((outcome.status, outcome.stderr), (0, b""))
            self.assertEqual((outside / "x.bin").read_bytes(), self.NEW)
            return
        self.assertEqual((outcome.status, outcome.stderr.decode()), (1, error_report(
            f"not following symbolic link {refused_link}, neither this run's user nor root")))
        self.assertEqual(sorted(path.name for path in outside.iterdir()), ["x.bin"])
        self.assertEqual((outside / "x.bin").read_bytes(), self.NEW if executables else b"old")
        self.assertEqual(os.stat(outside / "x.bin").st_mode & 0o7777, mode)

    def test_a_link_another_user_could_point_anywhere_fails_the_run_and_nothing_outside_changes(self):
        outside = self.work / "outside"
        # (case, files, executables, the link's relative path, where it leads,
        #  who owns the install / the folder "shared" / the link, the error's
        #  middle part or None when the link is followed)
        cases = [
            ("a link to an outside directory in a user's install", {"data/x.bin": self.NEW}, (),
             "data", outside, (self.OTHER, None, self.OTHER), "it is owned by user 65534"),
            ("an outside file with matching contents in a user's folder", {"shared/x.bin": self.NEW},
             ("shared/x.bin",), "shared/x.bin", outside / "x.bin", (0, self.OTHER, 0),
             "the directory game/shared on the way to it is owned by user 65534"),
            ("the state directory in a user's install", {"a.bin": self.NEW}, (), ".ombrel-patch", outside,
             (self.OTHER, None, self.OTHER), "it is owned by user 65534"),
            ("a link of root's own in root's install", {"data/x.bin": self.NEW}, (), "data", outside,
             (0, None, 0), None),
        ]
        for case, files, executables, link, leads_to, (install_owner, folder_owner, link_owner), why in cases:
            with self.subTest(case):
                mode = 0o600 if executables else 0o755
                self.prepare(outside, files, executables, mode)
                if folder_owner is not None:
                    (self.game / "shared").mkdir()
                    os.chown(self.game / "shared", folder_owner, folder_owner)
                (self.game / link).symlink_to(leads_to)
                os.lchown(self.game / link, link_owner, link_owner)
                os.chown(self.game, install_owner, install_owner)
                self.assert_outside_kept(self.patch(), outside, executables, mode,
                                         None if why is None else f"game/{link}: {why}")

    def test_every_link_of_a_chain_is_judged_not_only_the_first(self):
        # Root's own link leads into the folder "shared", where a link of the
        # other user's (or one in the other user's folder) leads on outside.
        outside = self.work / "outside"
        # (case, files, executables, root's link and where it leads, the next
        #  link, its owner, the owner of "shared", the error's middle part or
        #  None when the chain is followed)
        cases = [
            ("a directory through a link of the user's", {"lib/x.bin": self.NEW}, (), ("lib", "shared/lib"),
             "shared/lib", self.OTHER, self.OTHER, "game/shared/lib: it is owned by user 65534"),
            ("a file through a link of the user's", {"tool": self.NEW}, ("tool",), ("tool", "shared/tool"),
             "shared/tool", self.OTHER, self.OTHER, "game/shared/tool: it is owned by user 65534"),
            ("a directory through root's link in the user's folder", {"lib/x.bin": self.NEW}, (),
             ("lib", "shared/lib"), "shared/lib", 0, self.OTHER,
             "game/shared/lib: the directory game/shared on the way to it is owned by user 65534"),
            ("a chain of root's own links", {"lib/x.bin": self.NEW}, (), ("lib", "shared/lib"), "shared/lib",
             0, 0, None),
        ]
        for case, files, executables, (first, first_target), second, second_owner, folder_owner, why in cases:
            with self.subTest(case):
                self.prepare(outside, files, executables, 0o600)
                (self.game / "shared").mkdir()
                (self.game / first).symlink_to(first_target)
                (self.game / second).symlink_to(outside / "x.bin" if executables else outside)
                os.lchown(self.game / second, second_owner, second_owner)
                os.chown(self.game / "shared", folder_owner, folder_owner)
                self.assert_outside_kept(self.patch(), outside, executables, 0o600, why)


class SpecialFileAtTarget(HostileServerTest):
    def test_a_fifo_at_the_target_is_replaced_without_being_read(self):
        # Its length is 0, as the manifest says; opening it to hash would wait
        # for a writer forever.
        os.mkfifo(self.game / "empty.bin")
        self.serve_release({"empty.bin": b""})
        self.assert_outcome(self.patch(), 0, b"warning: manifest is unsigned\n"
                                             b"download empty.bin\n"
                                             b"downloaded 0 bytes (0 this run)\n"
                                             b"patched 'live' to version '1.0.0' (1 changed files)\n", b"")
        self.assertTrue((self.game / "empty.bin").is_file())
        self.assertEqual((self.game / "empty.bin").read_bytes(), b"")


class SpecialFileSwappedIn(HostileServerTest):
    NAMES = [f"f{n:04}" for n in range(2000)]
    ROUNDS = 3
    WAIT_SECONDS = RUN_TIMEOUT_SECONDS

    def test_a_fifo_swapped_in_after_planning_looked_is_not_waited_on(self):
        # Each listed file is of the right length when planning looks at it;
        # by the time it is opened to be hashed, it may be a FIFO.
        self.serve_release({f"d/{name}": b"x" for name in self.NAMES})
        for round_ in range(self.ROUNDS):
            shutil.rmtree(self.game)
            for directory in ("d", "fifos"):
                (self.game / directory).mkdir(parents=True)
            for name in self.NAMES:
                (self.game / "d" / name).write_bytes(b"x")
                os.mkfifo(self.game / "fifos" / name)
            with self.names_swapping(self.game, "d", "fifos"):
                patcher = self.start_patcher("--install-dir", "game", "--server", self.server.base)
                try:
                    status = patcher.wait(timeout=self.WAIT_SECONDS)
                except subprocess.TimeoutExpired:
                    self.fail(f"round {round_}: the run still waits after {self.WAIT_SECONDS} s")
            # A file may vanish under a download; the run may fail, never wait.
            self.assertIn(status, (0, 1))


class SpecialFileAtPartPath(HostileServerTest):
    def test_a_fifo_at_the_part_path_is_removed_and_the_download_starts_afresh(self):
        # Opened to be written or hashed, a FIFO would wait for its other end
        # forever. Of length 0 it is a part to resume from the start, and for
        # an empty file a complete one.
        for name, data in [("big.bin", pattern(3000)), ("empty.bin", b"")]:
            with self.subTest(name):
                self.server.requests.clear()
                self.serve_release({name: data})
                part = self.game / f"{name}.{sha256(data)[:12]}.part"
                os.mkfifo(part)
                self.assert_outcome(self.patch(), 0, b"warning: manifest is unsigned\n"
                                                     + f"download {name}\n".encode()
                                                     + f"downloaded {len(data)} bytes ({len(data)} this run)\n".encode()
                                                     + b"patched 'live' to version '1.0.0' (1 changed files)\n", b"")
                self.assertEqual([(r.path, r.header("Range")) for r in self.server.requests[1:]],
                                 [("/blobs/" + sha256(data), None)])
                self.assertEqual((self.game / name).read_bytes(), data)
                self.assertFalse(os.path.lexists(part))

    def test_a_directory_at_the_part_path_fails_the_run_and_stays(self):
        # Longer than a directory's own length, which would otherwise read as
        # a part to resume.
        data = pattern(10000)
        self.serve_release({"big.bin": data})
        part = self.game / f"big.bin.{sha256(data)[:12]}.part"
        part.mkdir()
        self.assert_outcome(self.patch(), 1, b"warning: manifest is unsigned\ndownload big.bin\n",
                            error_report(f"remove game/big.bin.{sha256(data)[:12]}.part",
                                         "Is a directory (os error 21)").encode())
        self.assertEqual(self.requested_paths(), ["/channels/live.json"])
        self.assertTrue(part.is_dir())
        self.assertFalse((self.game / "big.bin").exists())


if __name__ == "__main__":
    unittest.main()
