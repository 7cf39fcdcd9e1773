"""Delta updates against the plain download, side by side in one run.

A file of real data (the machine's shared libraries, concatenated) changes by
inserting, removing and replacing 1 % of its bytes in 50 scattered places.
The new release, made and signed by ombrel-publish (which writes the blob's
chunk index beside it), is served by nginx on 127.0.0.1 at a capped speed. One install is brought up to date by the plain
patcher, another by ombrel-update with its delta step; both must end byte for
byte equal to the new file. Reports the bytes each fetched, its wall time and
peak memory, and the ratios.
"""

import argparse
import hashlib
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))

from nginx_server import NginxServer  # noqa: E402

LIBRARIES = Path("/usr/lib/x86_64-linux-gnu")
MIB = 1024 * 1024
PLACES = 50
CHANGED_SHARE = 0.01
STEP = 4 * MIB


def real_data(out: Path, size: int) -> None:
    """`size` bytes of shared libraries, one after another."""
    left = size
    with out.open("wb") as sink:
        for path in sorted(LIBRARIES.rglob("*.so*")):
            if left == 0:
                break
            if path.is_symlink() or not path.is_file():
                continue
            with path.open("rb") as source:
                while left and (block := source.read(min(STEP, left))):
                    sink.write(block)
                    left -= len(block)
    if left:
        raise SystemExit(f"only {size - left} bytes of libraries in {LIBRARIES}")


def changed(old: Path, new: Path, seed: int) -> None:
    """Copies `old` to `new`, inserting, removing or replacing bytes at
    PLACES places that do not overlap, CHANGED_SHARE of the file in all."""
    size = old.stat().st_size
    rng = random.Random(seed)
    # Each place changes between half and one and a half times its share.
    share = int(size * CHANGED_SHARE) // PLACES
    amounts = [rng.randrange(share // 2, share * 3 // 2) for _ in range(PLACES)]
    amounts = [amount * int(size * CHANGED_SHARE) // sum(amounts) for amount in amounts]
    places = sorted(rng.sample(range(0, size - 2 * share, 2 * share), PLACES))
    with old.open("rb") as source, new.open("wb") as sink:
        at = 0
        for number, (place, amount) in enumerate(zip(places, amounts)):
            shutil.copyfileobj(_limited(source, place - at), sink)
            at = place
            kind = rng.randrange(3)
            if kind == 0:
                sink.write(rng.randbytes(amount))
            elif kind == 1:
                source.seek(amount, os.SEEK_CUR)
                at += amount
            else:
                sink.write(rng.randbytes(amount))
                source.seek(amount, os.SEEK_CUR)
                at += amount
        shutil.copyfileobj(source, sink)


class _limited:
    def __init__(self, source, count):
        self.source, self.left = source, count

    def read(self, size=-1):
        size = self.left if size < 0 else min(size, self.left)
        block = self.source.read(size)
        self.left -= len(block)
        return block


def sha256_of(path: Path) -> str:
    digest = hashlib.sha256()
    with path.open("rb") as file:
        while block := file.read(STEP):
            digest.update(block)
    return digest.hexdigest()


def publish(scratch: Path, new: Path, publisher: str) -> tuple:
    """A signed release of `new` as "data/big.pak", made by ombrel-publish
    (which writes the chunk index beside the blob); its digest and the key
    that verifies it."""
    key_file = scratch / "signing.pem"
    key = subprocess.run([publisher, "keygen", "--private-key", str(key_file)], check=True,
                         capture_output=True, text=True).stdout.strip()
    (scratch / "source" / "data").mkdir(parents=True)
    shutil.copyfile(new, scratch / "source" / "data" / "big.pak")
    subprocess.run([publisher, "release", "--source", str(scratch / "source"), "--out", str(scratch / "server"),
                    "--app-id", "bench", "--channel", "live", "--release-version", "1.1",
                    "--signing-key", str(key_file)], check=True, stdout=subprocess.DEVNULL)
    shutil.rmtree(scratch / "source")
    return sha256_of(new), key


def measured(argv) -> tuple:
    """Wall seconds and peak resident KiB of a run (its descendants included)."""
    start = time.monotonic()
    process = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(process.pid, 0)
    wall = time.monotonic() - start
    errors = process.stderr.read().decode(errors="replace")
    process.stderr.close()
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"{argv[0]} failed:\n{errors}")
    return wall, usage.ru_maxrss, errors


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--patcher", required=True)
    parser.add_argument("--update", required=True)
    parser.add_argument("--publish", required=True, help="the ombrel-publish that makes the release")
    parser.add_argument("--size-mb", type=int, default=500)
    parser.add_argument("--rate", default="20m", help="nginx limit_rate")
    parser.add_argument("--scratch", default=None, help="where the data sets go (removed afterwards)")
    args = parser.parse_args()

    scratch = Path(tempfile.mkdtemp(prefix="ombrel-delta-bench-", dir=args.scratch))
    try:
        old, new = scratch / "old.bin", scratch / "new.bin"
        real_data(old, args.size_mb * MIB)
        changed(old, new, seed=1)
        digest, key = publish(scratch, new, args.publish)
        index_size = (scratch / "server" / "blobs" / f"{digest}.chunks").stat().st_size
        for name in ("plain", "delta"):
            (scratch / name / "data").mkdir(parents=True)
            shutil.copyfile(old, scratch / name / "data" / "big.pak")
        subprocess.run(["sync"], check=True)
        size = new.stat().st_size
        print(f"file {size / MIB:.1f} MiB, changed in {PLACES} places ({CHANGED_SHARE:.0%}), "
              f"index {index_size / 1024:.1f} KiB ({index_size / size:.3%}), served at {args.rate}B/s")

        results = {}
        with NginxServer(scratch / "server", limit_rate=args.rate) as server:
            for name, argv in (
                ("plain", [args.patcher, "--install-dir", str(scratch / "plain"), "--server", server.url,
                           "--trusted-public-key", key]),
                ("delta", [args.update, "--patcher", args.patcher, "--install-dir", str(scratch / "delta"),
                           "--server", server.url, "--trusted-public-key", key]),
            ):
                before = server.bytes_sent()
                wall, rss, errors = measured(argv)
                results[name] = (server.bytes_sent() - before, wall, rss)
                if name == "delta":
                    print(errors, end="")
        for name in ("plain", "delta"):
            if sha256_of(scratch / name / "data" / "big.pak") != digest:
                raise SystemExit(f"{name}: the installed file is not the new one")
        print(f"{'':8}{'fetched':>14}{'of file':>10}{'wall s':>9}{'peak RSS':>12}")
        for name, (sent, wall, rss) in results.items():
            print(f"{name:8}{sent / MIB:>10.2f} MiB{sent / size:>10.2%}{wall:>9.2f}{rss / 1024:>8.1f} MiB")
        plain, delta = results["plain"], results["delta"]
        print(f"delta/plain: bytes {delta[0] / plain[0]:.3f}x, wall {delta[1] / plain[1]:.3f}x "
              f"(targets: bytes <= 3% of the file, wall <= 0.25x)")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
