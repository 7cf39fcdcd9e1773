#!/usr/bin/env python3
"""An incremental release by ombrel-publish against its peers, in one run.

The tree: publish_bench's 10,000 files of 4 to 64 KiB in 100 directories,
released once. Each round then rewrites 3 files and releases again. The
peers are what any tool that finds the changed files by their metadata must
do at least: `find SRC -printf '%s %T@ %C@ %i\\n' > /dev/null` (every file's
size, times and inode) plus `sha256sum` of the changed files.

Reported per round:
- the release's wall time, and within it the time spent in fsync and
  fdatasync (the union of those calls' intervals over all threads, from an
  strace that stops only at those calls); the work before the sync is the
  rest, and must stay within 2 times the peers' time;
- the bytes the release read through read(2) and its relatives (rchar of
  /proc/PID/io, taken when it has exited but before it is reaped), against
  the bytes of the changed files: the rest is metadata and bookkeeping
  (the stat caches, the channel manifest, the program's own libraries).

- the processor time (user + system) of that release against the peers':
  a loaded machine stretches wall times, far less the processor time.

The figure that counts is the median of the per-round ratios.

    bench/incremental_bench.py --publish build/bench/bin/ombrel-publish [--rounds N]
"""

import argparse
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from publish_bench import make_tree  # noqa: E402

TARGET_RATIO = 2.0
CHANGED = 3


def timed(command):
    """Wall and processor time (user + system) of `command`."""
    start = time.monotonic()
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               stdin=subprocess.DEVNULL)
    _pid, status, usage = os.wait4(process.pid, 0)
    wall = time.monotonic() - start
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        raise RuntimeError(f"{command} failed")
    return wall, usage.ru_utime + usage.ru_stime


def release_command(publish, source, out, version):
    return [publish, "release", "--source", str(source), "--out", str(out), "--app-id", "bench",
            "--channel", "live", "--release-version", version]


def read_bytes_of(command):
    """Runs `command`: its rchar, read while it is a zombie, and its
    processor time (user + system)."""
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               stdin=subprocess.DEVNULL)
    os.waitid(os.P_PID, process.pid, os.WEXITED | os.WNOWAIT)
    with open(f"/proc/{process.pid}/io", encoding="ascii") as io:
        counters = dict(line.split(": ") for line in io.read().splitlines())
    _pid, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        raise RuntimeError(f"{command} failed")
    return int(counters["rchar"]), usage.ru_utime + usage.ru_stime


# A whole call (its start time) or the end of one another thread interrupted
# (its end time), with its duration.
SYNC_LINE = re.compile(r"^\d+\s+(\d+\.\d+) (?:(fsync|fdatasync)\(|<\.\.\. (fsync|fdatasync) resumed>).*<(\d+\.\d+)>$")


def sync_seconds(command, work):
    """Wall time of `command` under strace and the union of its sync calls."""
    trace = work / "trace"
    start = time.monotonic()
    subprocess.run(["strace", "-f", "--seccomp-bpf", "-ttt", "-T", "-e", "trace=fsync,fdatasync",
                    "-o", str(trace)] + command,
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    total = time.monotonic() - start
    intervals = []
    for line in trace.read_text().splitlines():
        match = SYNC_LINE.match(line)
        if match:
            stamp, whole, _resumed, duration = match.groups()
            begin = float(stamp) if whole else float(stamp) - float(duration)
            intervals.append((begin, begin + float(duration)))
    covered = 0.0
    reach = None
    for begin, end in sorted(intervals):
        if reach is None or begin > reach:
            covered += end - begin
            reach = end
        elif end > reach:
            covered += end - reach
            reach = end
    return total, covered, len(intervals)


def change_files(source, round_number):
    files = sorted(source.rglob("*.bin"))
    chosen = random.Random(round_number).sample(files, CHANGED)
    for path in chosen:
        path.write_bytes(os.urandom(path.stat().st_size))
    return chosen


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--publish", required=True)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    if shutil.which("strace") is None:
        print("strace is needed for the sync times", file=sys.stderr)
        return 2
    work = Path(tempfile.mkdtemp(prefix="ombrel-incremental-bench-"))
    try:
        source = work / "source"
        out = work / "out"
        total = make_tree(source)
        subprocess.run(["sync"], check=True)
        print(f"tree: 10000 files, {total / (1024 * 1024):.0f} MiB")
        first, first_sync, first_calls = sync_seconds(release_command(args.publish, source, out, "0"), work)
        print(f"first release: {first:.2f} s, of which sync {first_sync:.2f} s ({first_calls} calls)")
        ratios = []
        cpu_ratios = []
        for round_number in range(args.rounds):
            changed = change_files(source, round_number)
            changed_bytes = sum(path.stat().st_size for path in changed)
            # Nobody's writes but ours are waited for; start each round from
            # the same quiet disk.
            subprocess.run(["sync"], check=True)
            find, find_cpu = timed(["find", str(source), "-printf", "%s %T@ %C@ %i\\n"])
            hashing, hashing_cpu = timed(["sha256sum"] + [str(path) for path in changed])
            peer = find + hashing
            version = f"{round_number + 1}"
            release, sync, calls = sync_seconds(release_command(args.publish, source, out, version), work)
            work_before_sync = release - sync
            ratio = work_before_sync / peer
            ratios.append(ratio)
            # The same change released once more from a copy of OUT as it was
            # would write nothing new; read bytes come from a release of the
            # next change instead, so every round reads what it must.
            again = change_files(source, 1000 + round_number)
            again_bytes = sum(path.stat().st_size for path in again)
            read, release_cpu = read_bytes_of(release_command(args.publish, source, out, f"{version}.1"))
            cpu_ratio = release_cpu / (find_cpu + hashing_cpu)
            cpu_ratios.append(cpu_ratio)
            print(f"round {round_number + 1}: release {release * 1000:.0f} ms, of which sync "
                  f"{sync * 1000:.0f} ms ({calls} calls), work before the sync {work_before_sync * 1000:.0f} ms; "
                  f"find {find * 1000:.0f} ms + sha256sum of {changed_bytes} bytes {hashing * 1000:.0f} ms; "
                  f"work / peers = {ratio:.2f}; a release of {CHANGED} files ({again_bytes} bytes) read "
                  f"{read} bytes in all ({read - again_bytes} besides the changed files) in "
                  f"{release_cpu * 1000:.0f} ms of processor time, against {find_cpu * 1000:.0f} + "
                  f"{hashing_cpu * 1000:.0f} ms for find + sha256sum: {cpu_ratio:.2f}")
        print(f"median processor time of the whole release / (find + sha256sum) = "
              f"{statistics.median(cpu_ratios):.2f} (a measure a loaded machine disturbs less)")
        median = statistics.median(ratios)
        verdict = "within" if median <= TARGET_RATIO else "OVER"
        print(f"median work before the sync / (find + sha256sum) = {median:.2f} "
              f"({verdict} the {TARGET_RATIO}x target)")
        return 0 if median <= TARGET_RATIO else 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
