#!/usr/bin/env python3
"""The patch engine against its peers, in one run, on 127.0.0.1 with nginx.

Two releases: "large" (1 GiB in 8 files) and "small" (10,000 files of 4 to 64
KiB), plus a "tiny" one (one small file) as the memory baseline. For each:

  repair  ombrel-patcher over an install that is already correct, page cache
          warm, against `openssl dgst -sha256` over the same files;
  fresh   ombrel-patcher into an empty directory, against one curl process
          fetching every blob, `sync --data` over every file, then
          `openssl dgst -sha256` over every file (the same durability and
          checking the patcher gives);
  memory  the patcher's peak resident set (from GNU time) in every run.

Absolute times drift on a shared machine, so the contenders alternate within
each round (and swap places every round); the figures that count are the
per-round ratios peer time / patcher time and their median (1.0 means as
fast as the peer, above 1.0 faster).

    bench/engine_bench.py --patcher build/bench/patcher/ombrel-patcher [--rounds N] [--sets large,small]

The data sets (about 1.4 GiB) live in a temp dir that is removed at the end.
"""

import argparse
import hashlib
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

from nginx_server import NginxServer  # noqa: E402

TIME = "/usr/bin/time"
MIB = 1024 * 1024
KIB = 1024
REPAIR_TARGETS = {"large": 0.95, "small": 0.87}
MEMORY_LIMIT_KIB = 16 * 1024
MEMORY_MARGIN_KIB = 1024


def layout(name):
    """Relative path and size of every file of a data set."""
    if name == "large":
        return [(f"data/pack{n}.bin", 128 * MIB) for n in range(8)]
    if name == "small":
        sizes = random.Random(7)
        return [(f"assets/d{n // 100:02}/f{n:05}.bin", sizes.randint(4 * KIB, 64 * KIB)) for n in range(10000)]
    if name == "tiny":
        return [("hello.txt", 6)]
    raise ValueError(name)


def write_release(server_root, name):
    """Random contents into blobs/, and channels/{name}.json listing them."""
    (server_root / "blobs").mkdir(parents=True, exist_ok=True)
    (server_root / "channels").mkdir(parents=True, exist_ok=True)
    files = {}
    for path, size in layout(name):
        data = os.urandom(size)
        digest = hashlib.sha256(data).hexdigest()
        (server_root / "blobs" / digest).write_bytes(data)
        files[path] = {"size": size, "sha256": digest, "executable": False}
    manifest = {"schema": 1, "app_id": "bench", "channel": name, "version": "1", "created_unix": 0, "files": files}
    (server_root / "channels" / f"{name}.json").write_text(json.dumps(manifest))
    return files


def run_measured(argv):
    """Runs `argv` with its output discarded; returns (seconds, peak resident
    KiB). The peak comes from GNU time: a child forked from this Python
    process would count Python's own resident pages, which survive exec in
    the kernel's accounting. A failure ends the benchmark: a figure of a
    broken run means nothing."""
    with tempfile.NamedTemporaryFile(mode="r", prefix="ombrel-bench-rss-") as peak:
        start = time.perf_counter()
        completed = subprocess.run([TIME, "--format=%M", "--output=" + peak.name, *argv],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        seconds = time.perf_counter() - start
        if completed.returncode != 0:
            raise SystemExit(f"{argv[0]} failed with status {completed.returncode}: "
                             + completed.stderr.decode(errors="replace"))
        return seconds, int(peak.read().split()[-1])


def run_chain(commands):
    """Runs commands one after another; the time of all, the largest peak."""
    seconds, peak = 0.0, 0
    for argv in commands:
        spent, resident = run_measured(argv)
        seconds += spent
        peak = max(peak, resident)
    return seconds, peak


def clear(path):
    shutil.rmtree(path, ignore_errors=True)
    subprocess.run(["sync"], check=True)


class DataSet:
    def __init__(self, name, scratch, server, patcher):
        self.name = name
        self.server = server
        self.patcher = patcher
        self.files = write_release(Path(server.root), name)
        self.install = scratch / f"install-{name}"
        self.peer_dir = scratch / f"peer-{name}"
        self.curl_config = scratch / f"curl-{name}.conf"
        with open(self.curl_config, "w", encoding="utf-8") as config:
            for path, entry in self.files.items():
                config.write(f'url = "{server.url}/blobs/{entry["sha256"]}"\n'
                             f'output = "{self.peer_dir / path}"\n')

    def patch(self):
        return run_measured([self.patcher, "--install-dir", str(self.install), "--server", self.server.url,
                             "--channel", self.name])

    def installed_paths(self, directory):
        return [str(directory / path) for path in self.files]

    def hash_installed(self):
        return run_measured(["openssl", "dgst", "-sha256", *self.installed_paths(self.install)])

    def fetch_sync_hash(self):
        paths = self.installed_paths(self.peer_dir)
        return run_chain([
            ["curl", "--silent", "--show-error", "--fail", "--create-dirs", "--config", str(self.curl_config)],
            ["sync", "--data", *paths],
            ["openssl", "dgst", "-sha256", *paths],
        ])

    def check_peer_digests(self):
        listing = subprocess.run(["openssl", "dgst", "-sha256", *self.installed_paths(self.peer_dir)],
                                 check=True, capture_output=True, text=True).stdout.splitlines()
        expected = [f"SHA2-256({self.peer_dir / path})= {entry['sha256']}" for path, entry in self.files.items()]
        if listing != expected:
            raise SystemExit(f"the peer's download of {self.name} is not the release")


def fresh_peak(data):
    clear(data.install)
    return data.patch()[1]


def compare(rounds, ours, peer, before_each=None):
    """Alternates the two contenders; returns [(our seconds, peer seconds, our peak KiB)]."""
    results = []
    for round_number in range(rounds):
        order = [("ours", ours), ("peer", peer)]
        if round_number % 2:
            order.reverse()
        figures = {}
        for label, contender in order:
            if before_each:
                before_each(label)
            figures[label] = contender()
        results.append((figures["ours"][0], figures["peer"][0], figures["ours"][1]))
    return results


def report(title, results, target=None):
    print(f"\n{title}")
    print("  round  patcher s   peer s   ratio (peer/patcher)  patcher peak KiB")
    ratios = []
    for number, (ours, peer, peak) in enumerate(results, 1):
        ratios.append(peer / ours)
        print(f"  {number:5}  {ours:9.3f}  {peer:7.3f}  {peer / ours:8.3f}              {peak:8}")
    median = statistics.median(ratios)
    verdict = "" if target is None else f"  (target >= {target:.2f}: {'met' if median >= target else 'MISSED'})"
    print(f"  median {statistics.median(r[0] for r in results):9.3f}  {statistics.median(r[1] for r in results):7.3f}"
          f"  {median:8.3f}{verdict}")
    return median


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--patcher", default=str(ROOT / "build/bench/patcher/ombrel-patcher"))
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--fresh-rounds", type=int, default=3)
    parser.add_argument("--sets", default="large,small")
    parser.add_argument("--scratch", default=None, help="directory for the data sets (default: a new temp dir)")
    args = parser.parse_args()
    patcher = os.path.abspath(args.patcher)

    scratch = Path(tempfile.mkdtemp(prefix="ombrel-bench-", dir=args.scratch))
    peaks = {}
    try:
        (scratch / "server").mkdir()
        with NginxServer(scratch / "server") as server:
            tiny = DataSet("tiny", scratch, server, patcher)
            peaks["tiny fresh"] = max(fresh_peak(tiny) for _ in range(3))
            peaks["tiny repair"] = max(tiny.patch()[1] for _ in range(3))
            for name in args.sets.split(","):
                data = DataSet(name, scratch, server, patcher)
                print(f"\n== {name}: {len(data.files)} files, "
                      f"{sum(e['size'] for e in data.files.values()) / MIB:.0f} MiB", flush=True)

                data.patch()
                data.patch()
                data.hash_installed()
                repair = compare(args.rounds, data.patch, data.hash_installed)
                report(f"repair over a correct install vs openssl dgst ({name})", repair, REPAIR_TARGETS[name])

                def start_empty(label, data=data):
                    clear(data.install if label == "ours" else data.peer_dir)

                fresh = compare(args.fresh_rounds, data.patch, data.fetch_sync_hash, start_empty)
                data.check_peer_digests()
                report(f"fresh install vs curl + sync --data + openssl dgst ({name})", fresh)
                peaks[f"{name} repair"] = max(r[2] for r in repair)
                peaks[f"{name} fresh"] = max(r[2] for r in fresh)
                clear(data.install)
                clear(data.peer_dir)
                shutil.rmtree(Path(server.root) / "blobs", ignore_errors=True)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    baseline = max(peaks["tiny fresh"], peaks["tiny repair"])
    print("\npeak resident memory of the patcher (KiB, and above the tiny release)")
    for label, peak in peaks.items():
        verdict = ""
        if label.startswith("large"):
            # File contents stream through fixed buffers, so a release of
            # large files must cost no more than a tiny one.
            within = peak <= MEMORY_LIMIT_KIB and peak - baseline <= MEMORY_MARGIN_KIB
            verdict = f"(target <= {MEMORY_LIMIT_KIB} and <= tiny + {MEMORY_MARGIN_KIB}: " \
                      f"{'met' if within else 'MISSED'})"
        elif label.startswith("small"):
            verdict = "(grows with the manifest, which is held whole: 10,000 entries)"
        print(f"  {label:14} {peak:8} {peak - baseline:+7}  {verdict}")


if __name__ == "__main__":
    main()
