"""What a release makes durable, and in which order, read from the system
calls it makes (strace): every blob's data and name before any manifest's
name, the history manifest's name before the channel's; and never a sync of
the whole file system, which waits for every other program's writes too."""

import os
import re
import shutil
import subprocess
import unittest

from harness import RUN_TIMEOUT_SECONDS
from publisher import PublishTest, make_tree, publish_binary

CALL = re.compile(r"^(\d+)\s+(?:(\w+)\((.*?)(?:\) += (-?\d+).*| <unfinished \.\.\.>)|<\.\.\. (\w+) resumed>.*= (-?\d+).*)$")
DESCRIPTOR = re.compile(r"\d+<([^>]*)>")


def completed_calls(trace):
    """(call, the paths of its descriptors, its string arguments) of every
    call that succeeded, in the order the calls ended."""
    pending = {}
    calls = []
    for line in trace.splitlines():
        match = CALL.match(line)
        if not match:
            continue
        pid, name, arguments, result, resumed, resumed_result = match.groups()
        if resumed:
            name, arguments = pending.pop(pid)
            result = resumed_result
        elif result is None:
            pending[pid] = (name, arguments)
            continue
        if int(result) == 0:
            calls.append((name, DESCRIPTOR.findall(arguments), re.findall(r'"([^"]*)"', arguments)))
    return calls


def untraced_leak_checks():
    # The leak checker of a sanitizer build stops the program under ptrace.
    env = dict(os.environ)
    env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS", ""), "detect_leaks=0"]))
    return env


@unittest.skipUnless(shutil.which("strace"), "strace is not installed")
class DurabilityTest(PublishTest):
    def release_traced(self, version):
        trace = self.work / f"trace-{version}"
        completed = subprocess.run(
            ["strace", "-f", "-y", "-o", str(trace), "-e", "trace=fsync,fdatasync,syncfs,sync,renameat,renameat2,rename",
             publish_binary(), "release", "--source", str(self.work / "source"), "--out", str(self.work / "out"),
             "--app-id", "demo", "--channel", "live", "--release-version", version],
            cwd=self.work, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=untraced_leak_checks(), timeout=RUN_TIMEOUT_SECONDS, check=False)
        self.assertEqual(completed.returncode, 0, completed.stderr)
        return completed_calls(trace.read_text())

    def assert_durable_in_order(self, calls, new_blobs):
        out = os.path.realpath(self.work / "out")
        blobs = f"{out}/blobs"
        synced = set()
        renamed_blobs = []
        for name, paths, strings in calls:
            self.assertNotIn(name, ("syncfs", "sync"))
            if name in ("fsync", "fdatasync"):
                synced.add(paths[0])
            elif name.startswith("rename") and paths[0] == blobs:
                renamed_blobs.append(strings[1])
                # Synced again after this name, or the name is not durable.
                synced.discard(blobs)
            elif name.startswith("rename") and strings[1].endswith(".json"):
                directory = paths[0]
                self.assertIn(f"{directory}/{strings[0]}", synced)
                for blob in renamed_blobs:
                    self.assertIn(f"{blobs}/{blob}", synced, f"{strings[1]} named before blob {blob}'s data was synced")
                if renamed_blobs:
                    self.assertIn(blobs, synced, f"{strings[1]} named before the blobs' names were synced")
                if directory == f"{out}/channels":
                    self.assertIn(f"{out}/releases/live", synced,
                                  "channel manifest named before the history manifest's name was synced")
                synced.discard(directory)
        self.assertEqual(len(renamed_blobs), new_blobs)
        self.assertIn(f"{out}/channels", synced, "the channel manifest's name was never synced")

    def test_release_syncs_what_it_wrote_in_order_and_never_the_whole_file_system(self):
        make_tree(self.work / "source", {"a.txt": b"alpha", "dir/b.txt": b"bravo", "dir/c.txt": b"alpha"})
        self.assert_durable_in_order(self.release_traced("1"), new_blobs=2)
        make_tree(self.work / "source", {"dir/b.txt": b"BRAVO"})
        self.assert_durable_in_order(self.release_traced("2"), new_blobs=1)


if __name__ == "__main__":
    unittest.main()
