"""A first push of a 10,000-file release to a local Ceph object gateway, side
by side with `s3cmd sync` and `rclone copy --transfers 8` of the same OUT
directory, each into a bucket of its own; then a second push, which must
upload nothing and read no blob, and one with no blob MD5 recorded."""

import argparse
import os
import random
import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "support"))
from ceph_cluster import CephCluster  # noqa: E402


def make_tree(root, count, rng):
    for i in range(count):
        path = root / f"d{i % 100:02d}" / f"f{i:05d}.bin"
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(rng.randbytes(rng.randint(1024, 16384)))


def timed(argv, env=None):
    started = time.monotonic()
    result = subprocess.run(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
    elapsed = time.monotonic() - started
    if result.returncode != 0:
        raise RuntimeError(f"{argv[0]} failed:\n{result.stderr.decode(errors='replace')[-2000:]}")
    return elapsed, result.stdout


def blobs_opened(argv, env, trace):
    """How many blobs (files named by a bare SHA-256, not their chunk
    indexes) a run of `argv` opens."""
    timed(["strace", "-f", "-qq", "-e", "trace=openat", "-o", str(trace), *argv], env)
    blob = re.compile(r'[0-9a-f]{64}"')
    return sum(1 for line in trace.read_text().splitlines() if blob.search(line))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--publish", required=True)
    parser.add_argument("--files", type=int, default=10000)
    args = parser.parse_args()
    cluster = CephCluster().start()
    try:
        with tempfile.TemporaryDirectory(prefix="ombrel-push-bench-") as temp:
            work = Path(temp)
            make_tree(work / "src", args.files, random.Random(7))
            subprocess.run([args.publish, "release", "--source", str(work / "src"), "--out", str(work / "out"),
                            "--app-id", "bench", "--channel", "live", "--release-version", "1"], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            for bucket in ("ombrel", "s3cmd", "rclone"):
                cluster.make_bucket(bucket)
            host = cluster.endpoint.removeprefix("http://")
            s3cfg = work / "s3cfg"
            s3cfg.write_text(f"[default]\naccess_key = {cluster.access_key}\nsecret_key = {cluster.secret_key}\n"
                             f"host_base = {host}\nhost_bucket = {host}\nuse_https = False\n"
                             "signature_v2 = False\nbucket_location = us-east-1\n")
            # A CA bundle variable makes rclone refuse a plain-HTTP endpoint.
            env = {**{name: value for name, value in os.environ.items() if name != "AWS_CA_BUNDLE"},
                   "AWS_ACCESS_KEY_ID": cluster.access_key,
                   "AWS_SECRET_ACCESS_KEY": cluster.secret_key,
                   "RCLONE_CONFIG_CEPH_TYPE": "s3", "RCLONE_CONFIG_CEPH_PROVIDER": "Ceph",
                   "RCLONE_CONFIG_CEPH_ACCESS_KEY_ID": cluster.access_key,
                   "RCLONE_CONFIG_CEPH_SECRET_ACCESS_KEY": cluster.secret_key,
                   "RCLONE_CONFIG_CEPH_ENDPOINT": cluster.endpoint, "RCLONE_CONFIG_CEPH_REGION": "us-east-1"}
            out = str(work / "out")
            push = [args.publish, "push", "--out", out, "s3://ombrel/game", "--endpoint", cluster.endpoint]
            ours, _ = timed(push, env)
            print(f"first push: ombrel-publish {ours:.2f} s", flush=True)
            s3cmd, _ = timed(["s3cmd", "-c", str(s3cfg), "--no-progress", "-q", "sync", out + "/",
                              "s3://s3cmd/game/"], env)
            rclone, _ = timed(["rclone", "copy", "--transfers", "8", out, "ceph:rclone/game"], env)
            again, printed = timed(push, env)
            opened = blobs_opened(push, env, work / "trace")
            # As after a push by an older tool: every blob in place is read once.
            (work / "out" / ".ombrel-publish" / "blob-md5").unlink()
            unrecorded, _ = timed(push, env)
            recorded_again, _ = timed(push, env)
            print(f"files: {args.files}")
            print(f"first push:  ombrel-publish {ours:.2f} s, s3cmd sync {s3cmd:.2f} s, "
                  f"rclone copy --transfers 8 {rclone:.2f} s")
            print(f"ratios: s3cmd/ombrel {s3cmd / ours:.2f}, ombrel/rclone {ours / rclone:.2f}")
            print(f"second push: {again:.3f} s, {printed.decode().strip().splitlines()[-1]}")
            print(f"second push opens {opened} blobs (strace)")
            print(f"push with no MD5 recorded: {unrecorded:.3f} s, then {recorded_again:.3f} s")
    finally:
        cluster.stop()


if __name__ == "__main__":
    main()
