"""--prune end to end: the real binary against nginx on 127.0.0.1."""

import json
import os
import pwd
import shutil
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))

from fault_server import FaultServer  # noqa: E402
from harness import PatcherTest  # noqa: E402
from nginx_server import NginxServer  # noqa: E402
from release import write_release  # noqa: E402

RELEASE = {"readme.txt": b"read me\n", "bin/game": b"\x7fELF game"}

# Each of these stays through every run with --prune.
PROTECTED = [
    ".git/config",
    "target/debug/build.log",
    "sub/.DS_Store",
    "node_modules/pkg/index.js",
    ".ombrel-launcher/cache.bin",
    "launcher.dat",
    "ombrel-patcher",
    "ombrel-bootstrap/bin/run",
    "options.cfg",
    "bin/options.cfg",
    "profiles/main/keys.cfg",
    "characterlist_main.txt",
    "bin/game.0123456789ab.part",
]
UNLISTED = ["extra.txt", "old/x.bin", "bin/stale.dll"]
EMPTY_DIRECTORIES = ["cache/empty", "bin/empty"]


def tree(root):
    """Every entry below `root`, relative and sorted; directories end in "/"."""
    return sorted(
        str(path.relative_to(root)) + ("/" if path.is_dir() and not path.is_symlink() else "")
        for path in Path(root).rglob("*")
    )


class Prune(PatcherTest):
    def setUp(self):
        super().setUp()
        write_release(self.work / "server", RELEASE)
        self.server = NginxServer(self.work / "server").start()
        self.addCleanup(self.server.stop)
        self.install = self.work / "install"
        # readme.txt is already correct; bin/game has to be downloaded.
        self._write("readme.txt", RELEASE["readme.txt"])
        for path in PROTECTED + UNLISTED:
            self._write(path, b"not in the release\n")
        for path in EMPTY_DIRECTORIES:
            (self.install / path).mkdir(parents=True)

    def _write(self, path, data):
        target = self.install / path
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(data)

    def _patch(self, *options):
        return self.run_patcher("--install-dir", str(self.install), "--server", self.server.url, *options)

    def _expected_tree_after_prune(self, *extra):
        kept = set(RELEASE) | set(PROTECTED) | {".ombrel-patch/state.json", *extra}
        entries = set(kept)
        for path in kept:
            for parent in Path(path).parents:
                if str(parent) != ".":
                    entries.add(f"{parent}/")
        return sorted(entries)

    def assert_prune_lines(self, stdout, before, pruned, after):
        """`before` and `after` exactly, with the prune lines between them in
        the walk's order, which is the file system's."""
        lines = stdout.decode("utf-8").splitlines()
        self.assertEqual(lines[: len(before)], before)
        self.assertEqual(lines[len(lines) - len(after) :], after)
        self.assertEqual(sorted(lines[len(before) : len(lines) - len(after)]), sorted(pruned))

    def test_prune_removes_unlisted_files_after_the_jobs_and_spares_protected_names(self):
        outcome = self._patch("--prune")

        self.assertEqual((outcome.status, outcome.stderr), (0, b""))
        self.assert_prune_lines(
            outcome.stdout,
            [
                "warning: manifest is unsigned",
                "ok       readme.txt",
                "download bin/game",
                f"downloaded {len(RELEASE['bin/game'])} bytes ({len(RELEASE['bin/game'])} this run)",
            ],
            [f"prune    {path}" for path in UNLISTED],
            ["patched 'live' to version '1.0.0' (1 changed files)"],
        )
        self.assertEqual(tree(self.install), self._expected_tree_after_prune())
        self.assertEqual((self.install / "bin/game").read_bytes(), RELEASE["bin/game"])

        again = self._patch("--prune")
        self.assertEqual(
            (again.status, again.stdout, again.stderr),
            (
                0,
                b"warning: manifest is unsigned\n"
                b"ok       bin/game\n"
                b"ok       readme.txt\n"
                b"patched 'live' to version '1.0.0' (0 changed files)\n",
                b"",
            ),
        )
        self.assertEqual(tree(self.install), self._expected_tree_after_prune())

    def test_without_prune_nothing_is_removed(self):
        before = tree(self.install)

        outcome = self._patch()

        self.assertEqual(outcome.status, 0, outcome.stderr)
        self.assertNotIn(b"prune", outcome.stdout)
        self.assertEqual(
            tree(self.install), sorted(set(before) | {"bin/game", ".ombrel-patch/", ".ombrel-patch/state.json"})
        )

    def test_json_progress_reports_each_removal_as_a_message_event(self):
        outcome = self._patch("--prune", "--json-progress")

        self.assertEqual((outcome.status, outcome.stderr), (0, b""))
        lines = outcome.stdout.decode("utf-8").splitlines()
        pruned = [line for line in lines if '"prune ' in line]
        self.assertEqual(
            sorted(pruned),
            sorted('{"line":"prune    %s","type":"message"}' % path for path in UNLISTED),
        )
        # Removals come after the last file is done and before "complete".
        types = [json.loads(line)["type"] for line in lines]
        first = lines.index(pruned[0])
        self.assertEqual(types[first - 1], "file_done")
        self.assertEqual(types[first + len(pruned)], "complete")

    def test_state_dir_inside_install_under_an_unprotected_name_is_pruned_then_written_anew(self):
        self._write("mystate/state.json", b"{}")

        outcome = self._patch("--prune", "--state-dir", "mystate")

        self.assertEqual((outcome.status, outcome.stderr), (0, b""))
        self.assertIn(b"\nprune    mystate/state.json\n", outcome.stdout)
        state = json.loads((self.install / "mystate/state.json").read_bytes())
        self.assertEqual(state["version"], "1.0.0")
        self.assertFalse((self.install / ".ombrel-patch").exists())

    def test_install_below_a_protected_name_prunes_nothing(self):
        nested = self.work / "srv/target/game"
        nested.mkdir(parents=True)
        (nested / "extra.txt").write_bytes(b"x")

        outcome = self.run_patcher("--install-dir", str(nested), "--server", self.server.url, "--prune")

        self.assertEqual(outcome.status, 0, outcome.stderr)
        self.assertNotIn(b"prune", outcome.stdout)
        self.assertTrue((nested / "extra.txt").is_file())
        self.assertEqual((nested / "readme.txt").read_bytes(), RELEASE["readme.txt"])


class DeepTree(PatcherTest):
    DEPTH = 400

    def test_a_tree_deeper_than_the_open_file_limit_is_pruned(self):
        # A deep tree must not need a descriptor per level, whether the limit
        # is only a low default or the most the run may have.
        write_release(self.work / "server", {"keep.txt": b"kept\n"})
        server = NginxServer(self.work / "server").start()
        self.addCleanup(server.stop)
        install = self.work / "install"
        deep = Path(*["d"] * self.DEPTH)
        for name, limits in [("soft", {"open_files": 256}), ("soft and hard", {"open_files_hard": 64}),
                             ("hard, below the handles a walk would like", {"open_files_hard": 20})]:
            with self.subTest(name):
                (install / deep / "e").mkdir(parents=True)
                (install / deep / "x").write_bytes(b"x")
                (install / deep.parent / "y").write_bytes(b"y")
                (install / "keep.txt").write_bytes(b"kept\n")

                outcome = self.run_patcher("--install-dir", str(install), "--server", server.url, "--prune",
                                           **limits)

                self.assertEqual((outcome.status, outcome.stderr), (0, b""))
                lines = outcome.stdout.decode().splitlines()
                self.assertEqual(lines[:2], ["warning: manifest is unsigned", "ok       keep.txt"])
                self.assertEqual(sorted(lines[2:-1]), [f"prune    {deep / 'x'}", f"prune    {deep.parent / 'y'}"])
                self.assertEqual(lines[-1], "patched 'live' to version '1.0.0' (0 changed files)")
                self.assertEqual(tree(install), [".ombrel-patch/", ".ombrel-patch/state.json", "keep.txt"])


class PruneByIdentity(PatcherTest):
    def test_a_hard_link_to_a_replaced_file_goes_in_the_same_run(self):
        write_release(self.work / "server", {"a.txt": b"new contents\n"})
        server = NginxServer(self.work / "server").start()
        self.addCleanup(server.stop)
        install = self.work / "install"
        install.mkdir()
        (install / "a.txt").write_bytes(b"stale\n")
        os.link(install / "a.txt", install / "copy.bin")

        outcome = self.run_patcher("--install-dir", str(install), "--server", server.url, "--prune")

        self.assert_outcome(outcome, 0, b"warning: manifest is unsigned\n"
                                        b"download a.txt\n"
                                        b"downloaded 13 bytes (13 this run)\n"
                                        b"prune    copy.bin\n"
                                        b"patched 'live' to version '1.0.0' (1 changed files)\n", b"")
        self.assertEqual(tree(install), [".ombrel-patch/", ".ombrel-patch/state.json", "a.txt"])
        self.assertEqual((install / "a.txt").read_bytes(), b"new contents\n")

    def test_a_second_name_of_a_listed_file_stays_with_the_listed_file(self):
        # "x//y" is listed under a spelling that the walk never produces, and
        # "lib/x.so" through a directory link, so the walk meets the listed
        # file under names the manifest does not list. Whichever of its names
        # the walk meets first, the file the listed path resolves to stays,
        # and so does its second name.
        cases = [
            ("a.txt", [], "a.txt", "copy.bin"),
            ("x//y", [], "x/y", "copy.bin"),
            ("lib/x.so", [("lib", "real")], "real/x.so", "real/alias.so"),
        ]
        for listed, links, on_disk, second_name in cases:
            with self.subTest(listed=listed):
                work = self.work / listed.replace("/", "_")
                write_release(work / "server", {listed: b"kept\n"})
                server = NginxServer(work / "server").start()
                self.addCleanup(server.stop)
                install = work / "install"
                (install / on_disk).parent.mkdir(parents=True)
                (install / on_disk).write_bytes(b"kept\n")
                os.link(install / on_disk, install / second_name)
                for link, target in links:
                    (install / link).symlink_to(target)

                outcome = self.run_patcher("--install-dir", str(install), "--server", server.url,
                                           "--prune")

                self.assert_outcome(outcome, 0, b"warning: manifest is unsigned\n"
                                                 b"ok       " + listed.encode() + b"\n"
                                                 b"patched 'live' to version '1.0.0' (0 changed files)\n",
                                    b"")
                self.assertEqual((install / listed).read_bytes(), b"kept\n")
                self.assertEqual((install / second_name).read_bytes(), b"kept\n")
                state = json.loads((install / ".ombrel-patch/state.json").read_bytes())
                self.assertEqual(list(state["files"]), [listed])


class PruneRace(PatcherTest):
    FILES = [f"f{n:04}" for n in range(2000)]
    ROUNDS = 5

    def test_a_link_swapped_in_during_the_walk_is_never_followed(self):
        write_release(self.work / "server", {"keep.txt": b"kept\n"})
        server = NginxServer(self.work / "server").start()
        self.addCleanup(server.stop)
        install = self.work / "install"
        outside = self.work / "outside"
        lost = []
        for round_ in range(self.ROUNDS):
            shutil.rmtree(install, ignore_errors=True)
            shutil.rmtree(outside, ignore_errors=True)
            for directory in (install / "d", outside):
                directory.mkdir(parents=True)
                for name in self.FILES:
                    (directory / name).write_bytes(b"x")
            (install / "keep.txt").write_bytes(b"kept\n")
            (install / "dlink").symlink_to(outside)

            # One of "d" and "dlink" is a real directory of the install, the
            # other a link to a directory outside it.
            with self.names_swapping(install, "d", "dlink"):
                outcome = self.run_patcher("--install-dir", str(install), "--server", server.url, "--prune")

            # The walk may stop at a directory that changed under it; it may
            # never remove anything outside the install.
            self.assertIn(outcome.status, (0, 1), outcome.stderr)
            lost += [(round_, name) for name in self.FILES if not (outside / name).exists()]
        self.assertEqual(lost[:5], [], f"{len(lost)} files outside the install were removed")


class PruneRefusedBeyondAnInstall(PatcherTest):
    """--prune is refused before any request when the install directory is
    empty (the working directory), the file-system root, the user's home or a
    directory holding it. The home is pointed at a directory of the test's
    own, and the server knows no manifest, so a run that is not refused stops
    at its first request instead of pruning anything."""

    def test_an_install_dir_that_is_empty_or_holds_the_home_is_refused_before_any_request(self):
        home = self.work / "home"
        home.mkdir()
        (home / "precious.doc").write_bytes(b"precious")
        (self.work / "to-home").symlink_to(home)
        cases = [
            ("", "refusing to prune with an empty --install-dir: it would prune the working directory"),
            ("/", "refusing to prune /: it is the file-system root"),
            ("//", "refusing to prune //: it is the file-system root"),
            ("/.", "refusing to prune /.: it is the file-system root"),
            (str(home), f"refusing to prune {home}: it is the home directory"),
            (str(home) + "/.", f"refusing to prune {home}/.: it is the home directory"),
            (str(self.work / "to-home"), f"refusing to prune {self.work / 'to-home'}: it is the home directory"),
            (".", f"refusing to prune .: it contains the home directory {home}"),
            (str(self.work), f"refusing to prune {self.work}: it contains the home directory {home}"),
        ]
        for install_dir, message in cases:
            with self.subTest(install_dir=install_dir):
                server = FaultServer().start()
                self.addCleanup(server.stop)

                outcome = self.run_patcher("--install-dir=" + install_dir, "--server", server.base, "--prune",
                                           env={"HOME": str(home)})

                self.assert_outcome(outcome, 1, b"", f"Error: {message}\n".encode())
                self.assertEqual(server.requests, [])
                self.assertEqual((home / "precious.doc").read_bytes(), b"precious")

    def test_the_home_comes_from_the_user_entry_when_home_is_unset(self):
        server = FaultServer().start()
        self.addCleanup(server.stop)
        home = pwd.getpwuid(os.getuid()).pw_dir

        outcome = self.run_patcher("--install-dir", home, "--server", server.base, "--prune")

        self.assert_outcome(outcome, 1, b"", f"Error: refusing to prune {home}: it is the home directory\n".encode())
        self.assertEqual(server.requests, [])

    def test_an_install_beside_or_inside_the_home_is_pruned_as_before(self):
        write_release(self.work / "server", {"keep.txt": b"kept\n"})
        server = NginxServer(self.work / "server").start()
        self.addCleanup(server.stop)
        home = self.work / "home"
        home.mkdir()
        for install in [self.work / "install", home / "games/install"]:
            with self.subTest(install=str(install)):
                install.mkdir(parents=True)
                (install / "keep.txt").write_bytes(b"kept\n")
                (install / "stale.bin").write_bytes(b"stale")

                outcome = self.run_patcher("--install-dir", str(install), "--server", server.url, "--prune",
                                           env={"HOME": str(home)})

                self.assert_outcome(outcome, 0, b"warning: manifest is unsigned\n"
                                                b"ok       keep.txt\n"
                                                b"prune    stale.bin\n"
                                                b"patched 'live' to version '1.0.0' (0 changed files)\n", b"")
                self.assertFalse((install / "stale.bin").exists())


if __name__ == "__main__":
    unittest.main()
