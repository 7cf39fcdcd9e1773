#!/usr/bin/env python3
"""The patch engine against its peers, in one run, on 127.0.0.1 with nginx.

Releases: "large" (1 GiB in 8 files), "small" (10,000 files of 4 to 64 KiB)
and "huge" (100,000 files of 1 to 4 KiB, a 13 MB manifest), plus a "tiny" one
(one small file) as the memory baseline. For each:

  repair  ombrel-patcher over an install that is already correct (a no-op
          run), page cache warm, against `openssl dgst -sha256` over the same
          files;
  fresh   ombrel-patcher into an empty directory, against one curl process
          fetching every blob, `sync --data` over every file, then
          `openssl dgst -sha256` over every file (the same durability and
          checking the patcher gives);
  prune   (huge only) ombrel-patcher --prune over a correct install holding
          1,000 unlisted files, against `openssl dgst -sha256` over the
          listed ones;
  memory  the patcher's peak resident set (from GNU time) in every run.

Absolute times drift on a shared machine, so the contenders alternate within
each round (and change places every round); the figures that count are the
per-round ratios peer time / patcher time and their median (1.0 means as
fast as the peer, above 1.0 faster). CPU time (user + system, from GNU time)
is shown beside wall time, since it drifts less with the machine's load.
With --baseline, another build of the patcher (an earlier commit, say) runs
as a third contender in every round.

    bench/engine_bench.py --patcher build/bench/bin/ombrel-patcher [--rounds N] [--sets large,small,huge]
                          [--baseline OTHER-PATCHER]

The data sets (about 1.4 GiB, and 0.6 GiB for huge) live in a temp dir that
is removed at the end.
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
REPAIR_TARGETS = {"large": 0.95, "small": 1 / 1.10, "huge": None}
MEMORY_LIMIT_KIB = 16 * 1024
MEMORY_MARGIN_KIB = 1024
# Peak resident set the patcher must stay within, by run.
MEMORY_TARGETS_KIB = {"small fresh": 18 * 1024, "huge repair": 40 * 1024}
# Command lines stay below the kernel's limit when paths are passed in groups.
PATHS_PER_COMMAND = 5000
UNLISTED_FILES = 1000


def layout(name):
    """Relative path and size of every file of a data set."""
    if name == "large":
        return [(f"data/pack{n}.bin", 128 * MIB) for n in range(8)]
    if name == "small":
        sizes = random.Random(7)
        return [(f"assets/d{n // 100:02}/f{n:05}.bin", sizes.randint(4 * KIB, 64 * KIB)) for n in range(10000)]
    if name == "huge":
        sizes = random.Random(11)
        return [(f"assets/d{n // 1000:03}/f{n:06}.bin", sizes.randint(1 * KIB, 4 * KIB)) for n in range(100000)]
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
    """Runs `argv` with its output discarded; returns (seconds, CPU seconds,
    peak resident KiB). CPU time and the peak come from GNU time: a child
    forked from this Python process would count Python's own resident pages,
    which survive exec in the kernel's accounting. A failure ends the
    benchmark: a figure of a broken run means nothing."""
    with tempfile.NamedTemporaryFile(mode="r", prefix="ombrel-bench-rss-") as figures:
        start = time.perf_counter()
        completed = subprocess.run([TIME, "--format=%U %S %M", "--output=" + figures.name, *argv],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        seconds = time.perf_counter() - start
        if completed.returncode != 0:
            raise SystemExit(f"{argv[0]} failed with status {completed.returncode}: "
                             + completed.stderr.decode(errors="replace"))
        user, system, peak = figures.read().split()[-3:]
        return seconds, float(user) + float(system), int(peak)


def run_chain(commands):
    """Runs commands one after another; the time and CPU time of all, the
    largest peak."""
    seconds, cpu, peak = 0.0, 0.0, 0
    for argv in commands:
        spent, used, resident = run_measured(argv)
        seconds += spent
        cpu += used
        peak = max(peak, resident)
    return seconds, cpu, peak


def in_groups(command, paths):
    """`command` over `paths`, as many command lines as the kernel's limit needs."""
    return [[*command, *paths[start:start + PATHS_PER_COMMAND]] for start in range(0, len(paths), PATHS_PER_COMMAND)]


def clear(path):
    shutil.rmtree(path, ignore_errors=True)
    subprocess.run(["sync"], check=True)


def set_aside(path, trash):
    """Moves `path` into `trash` rather than deleting it. Deleting thousands of
    files just before a fresh install would make the next run's file creations
    slower on ext4, which searches past recently freed inodes for minutes
    afterwards: every round would be slower than the one before, whoever ran
    in it."""
    if path.exists():
        trash.mkdir(exist_ok=True)
        path.rename(trash / f"{path.name}-{len(list(trash.iterdir()))}")
    subprocess.run(["sync"], check=True)


class DataSet:
    def __init__(self, name, scratch, server, patcher):
        self.name = name
        self.server = server
        self.patcher = patcher
        self.prune_option = ()
        self.files = write_release(Path(server.root), name)
        self.install = scratch / f"install-{name}"
        self.peer_dir = scratch / f"peer-{name}"
        self.curl_config = scratch / f"curl-{name}.conf"
        with open(self.curl_config, "w", encoding="utf-8") as config:
            for path, entry in self.files.items():
                config.write(f'url = "{server.url}/blobs/{entry["sha256"]}"\n'
                             f'output = "{self.peer_dir / path}"\n')

    def patch(self, patcher=None):
        return run_measured([patcher or self.patcher, "--install-dir", str(self.install), "--server", self.server.url,
                             "--channel", self.name, *self.prune_option])

    def write_install(self):
        """A correct install written directly: the runs that need one should
        not wait for a fresh install of every file first."""
        blobs = Path(self.server.root) / "blobs"
        for path, entry in self.files.items():
            target = self.install / path
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(blobs / entry["sha256"], target)

    def add_unlisted_files(self):
        unlisted = self.install / "unlisted"
        unlisted.mkdir(exist_ok=True)
        for n in range(UNLISTED_FILES):
            (unlisted / f"u{n:04}.bin").write_bytes(b"unlisted")

    def installed_paths(self, directory):
        return [str(directory / path) for path in self.files]

    def hash_installed(self):
        return run_chain(in_groups(["openssl", "dgst", "-sha256"], self.installed_paths(self.install)))

    def fetch_sync_hash(self):
        paths = self.installed_paths(self.peer_dir)
        return run_chain([
            ["curl", "--silent", "--show-error", "--fail", "--create-dirs", "--config", str(self.curl_config)],
            *in_groups(["sync", "--data"], paths),
            *in_groups(["openssl", "dgst", "-sha256"], paths),
        ])

    def check_peer_digests(self):
        listing = []
        for argv in in_groups(["openssl", "dgst", "-sha256"], self.installed_paths(self.peer_dir)):
            listing += subprocess.run(argv, check=True, capture_output=True, text=True).stdout.splitlines()
        expected = [f"SHA2-256({self.peer_dir / path})= {entry['sha256']}" for path, entry in self.files.items()]
        if listing != expected:
            raise SystemExit(f"the peer's download of {self.name} is not the release")


def fresh_peak(data):
    clear(data.install)
    return data.patch()[2]


def compare(rounds, contenders, before_each=None):
    """Runs every contender once per round, each round starting one place
    further along the list; returns one {label: (seconds, CPU seconds, peak
    KiB)} per round."""
    results = []
    for round_number in range(rounds):
        shift = round_number % len(contenders)
        figures = {}
        for label, contender in contenders[shift:] + contenders[:shift]:
            if before_each:
                before_each(label)
            figures[label] = contender()
        results.append(figures)
    return results


def report(title, results, target=None):
    """Wall time, CPU time and peak per contender and round; the median of
    peer / patcher per round, and of the baseline's CPU time over ours."""
    labels = list(results[0])
    print(f"\n{title}")
    print("  round" + "".join(f"  {label:>8} s  {label:>6} cpu  {label:>6} KiB" for label in labels)
          + "  peer/patcher")
    for number, figures in enumerate(results, 1):
        cells = "".join(f"  {s:10.3f}  {cpu:10.2f}  {peak:10}" for s, cpu, peak in map(figures.get, labels))
        print(f"  {number:5}{cells}  {figures['peer'][0] / figures['ours'][0]:12.3f}")
    median = statistics.median(r["peer"][0] / r["ours"][0] for r in results)
    verdict = "" if target is None else f"  (target >= {target:.2f}: {'met' if median >= target else 'MISSED'})"
    cells = "".join(f"  {statistics.median(r[label][0] for r in results):10.3f}"
                    f"  {statistics.median(r[label][1] for r in results):10.2f}"
                    f"  {max(r[label][2] for r in results):10}" for label in labels)
    print(f"  {'median':5}{cells}  {median:12.3f}{verdict}")
    if "baseline" in results[0]:
        cpu_ratio = statistics.median(r["ours"][1] / r["baseline"][1] for r in results)
        print(f"  CPU time of this build over the baseline's, median: {cpu_ratio:.3f}")
    return median


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--patcher", default=str(ROOT / "build/bench/bin/ombrel-patcher"))
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--fresh-rounds", type=int, default=3)
    parser.add_argument("--no-fresh", default="", help="sets whose fresh installs are left out, e.g. huge")
    parser.add_argument("--sets", default="large,small")
    parser.add_argument("--scratch", default=None, help="directory for the data sets (default: a new temp dir)")
    parser.add_argument("--baseline", default=None, help="another patcher build to run as a third contender")
    args = parser.parse_args()
    patcher = os.path.abspath(args.patcher)
    baseline = os.path.abspath(args.baseline) if args.baseline else None

    scratch = Path(tempfile.mkdtemp(prefix="ombrel-bench-", dir=args.scratch))
    peaks = {}
    try:
        (scratch / "server").mkdir()
        with NginxServer(scratch / "server") as server:
            tiny = DataSet("tiny", scratch, server, patcher)
            peaks["tiny fresh"] = max(fresh_peak(tiny) for _ in range(3))
            peaks["tiny repair"] = max(tiny.patch()[2] for _ in range(3))
            for name in args.sets.split(","):
                data = DataSet(name, scratch, server, patcher)
                print(f"\n== {name}: {len(data.files)} files, "
                      f"{sum(e['size'] for e in data.files.values()) / MIB:.0f} MiB", flush=True)

                patchers = [("ours", data.patch)]
                if baseline:
                    patchers.append(("baseline", lambda data=data: data.patch(baseline)))
                data.write_install()
                data.patch()
                data.hash_installed()
                repair = compare(args.rounds, [*patchers, ("peer", data.hash_installed)])
                report(f"repair over a correct install vs openssl dgst ({name})", repair, REPAIR_TARGETS[name])

                if name == "huge":
                    data.prune_option = ("--prune",)

                    def add_unlisted(label, data=data):
                        if label != "peer":
                            data.add_unlisted_files()

                    pruning = compare(args.rounds, [*patchers, ("peer", data.hash_installed)], add_unlisted)
                    data.prune_option = ()
                    report(f"prune of {UNLISTED_FILES} unlisted files vs openssl dgst over the listed ({name})",
                           pruning)
                    peaks[f"{name} prune"] = max(r["ours"][2] for r in pruning)

                trash = scratch / f"trash-{name}"

                def start_empty(label, data=data, trash=trash):
                    target = data.peer_dir if label == "peer" else data.install
                    # A few large files are deleted at once and cost nothing later.
                    if len(data.files) > 100:
                        set_aside(target, trash)
                    else:
                        clear(target)

                peaks[f"{name} repair"] = max(r["ours"][2] for r in repair)
                if baseline:
                    peaks[f"{name} repair (baseline)"] = max(r["baseline"][2] for r in repair)
                if name not in args.no_fresh.split(","):
                    fresh = compare(args.fresh_rounds, [*patchers, ("peer", data.fetch_sync_hash)], start_empty)
                    data.check_peer_digests()
                    report(f"fresh install vs curl + sync --data + openssl dgst ({name})", fresh)
                    peaks[f"{name} fresh"] = max(r["ours"][2] for r in fresh)
                    if baseline:
                        peaks[f"{name} fresh (baseline)"] = max(r["baseline"][2] for r in fresh)
                clear(data.install)
                clear(data.peer_dir)
                clear(trash)
                shutil.rmtree(Path(server.root) / "blobs", ignore_errors=True)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    tiny = max(peaks["tiny fresh"], peaks["tiny repair"])
    print("\npeak resident memory of the patcher (KiB, and above the tiny release)")
    for label, peak in peaks.items():
        verdict = ""
        if label.startswith("large") and "baseline" not in label:
            # File contents stream through fixed buffers, so a release of
            # large files must cost no more than a tiny one.
            within = peak <= MEMORY_LIMIT_KIB and peak - tiny <= MEMORY_MARGIN_KIB
            verdict = f"(target <= {MEMORY_LIMIT_KIB} and <= tiny + {MEMORY_MARGIN_KIB}: " \
                      f"{'met' if within else 'MISSED'})"
        elif label in MEMORY_TARGETS_KIB:
            target = MEMORY_TARGETS_KIB[label]
            verdict = f"(target <= {target}: {'met' if peak <= target else 'MISSED'})"
        elif label.startswith(("small", "huge")):
            verdict = "(grows with the number of files: their records are held)"
        print(f"  {label:24} {peak:8} {peak - tiny:+7}  {verdict}")


if __name__ == "__main__":
    main()
