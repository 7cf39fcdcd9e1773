#!/usr/bin/env python3
"""A first release by ombrel-publish against its peer, in one run.

The tree: 10,000 files of 4 to 64 KiB (about 330 MiB) in 100 directories.
The peer is `cp -r` of the tree followed by `sync`: the least any tool that
copies the files and makes them durable must do. ombrel-publish does more
(hashes every file, writes each content once under its digest, signs nothing
here, writes the history and channel manifests) and must stay within 1.5
times the peer's time.

Absolute times drift on a shared machine, so the contenders alternate within
each round (and swap places every round), each starting from a warm page
cache and an empty target; the figure that counts is the median of the
per-round ratios publisher time / peer time.

    bench/publish_bench.py --publish build/bench/bin/ombrel-publish [--rounds N]
"""

import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

KIB = 1024
TARGET_RATIO = 1.5


def make_tree(root):
    sizes = random.Random(7)
    total = 0
    for n in range(10000):
        path = root / f"assets/d{n // 100:02}/f{n:05}.bin"
        path.parent.mkdir(parents=True, exist_ok=True)
        size = sizes.randint(4 * KIB, 64 * KIB)
        path.write_bytes(os.urandom(size))
        total += size
    return total


def timed(command):
    start = time.monotonic()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    return time.monotonic() - start


def warm(root):
    """Reads the tree once so every contender starts from the page cache."""
    for path in root.rglob("*.bin"):
        path.read_bytes()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--publish", required=True)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    work = Path(tempfile.mkdtemp(prefix="ombrel-publish-bench-"))
    try:
        source = work / "source"
        total = make_tree(source)
        subprocess.run(["sync"], check=True)
        print(f"tree: 10000 files, {total / (1024 * 1024):.0f} MiB")
        contenders = {
            "cp -r + sync": lambda target: timed(["sh", "-c", 'cp -r "$0" "$1" && sync', str(source), str(target)]),
            "ombrel-publish": lambda target: timed([
                args.publish, "release", "--source", str(source), "--out", str(target), "--app-id", "bench",
                "--channel", "live", "--release-version", "1"]),
        }
        ratios = []
        for round_number in range(args.rounds):
            order = list(contenders) if round_number % 2 == 0 else list(reversed(contenders))
            times = {}
            for name in order:
                target = work / "target"
                shutil.rmtree(target, ignore_errors=True)
                subprocess.run(["sync"], check=True)
                warm(source)
                times[name] = contenders[name](target)
            ratio = times["ombrel-publish"] / times["cp -r + sync"]
            ratios.append(ratio)
            print(f"round {round_number + 1}: " + ", ".join(f"{name} {seconds:.2f} s" for name, seconds in times.items())
                  + f"; ombrel-publish / peer = {ratio:.2f}")
        median = statistics.median(ratios)
        verdict = "within" if median <= TARGET_RATIO else "OVER"
        print(f"median ombrel-publish / (cp -r + sync) = {median:.2f} ({verdict} the {TARGET_RATIO}x target)")
        return 0 if median <= TARGET_RATIO else 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
