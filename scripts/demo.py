"""The demo: a release made with ombrel-publish and served by nginx on
127.0.0.1, installed into a fresh directory, then damaged and repaired."""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from nginx_server import NginxServer  # noqa: E402

DEMO_FILES = {
    "README.txt": b"Demo game, release 1.0.0\n",
    "bin/game": b"#!/bin/sh\necho 'the demo game runs'\n",
    "data/levels.pak": bytes(range(256)) * 1200,
    "data/music.ogg": b"\x4f\x67\x67\x53" + bytes(500_000),
}


def show_and_run(command, **kwargs):
    print("$", " ".join(os.path.basename(part) if i == 0 else part for i, part in enumerate(command)),
          flush=True)
    return subprocess.run(command, check=True, **kwargs)


def write_source(source):
    for path, data in DEMO_FILES.items():
        target = os.path.join(source, path)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as out:
            out.write(data)
    os.chmod(os.path.join(source, "bin", "game"), 0o755)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--patcher", required=True)
    parser.add_argument("--publisher", required=True)
    options = parser.parse_args()
    patcher = os.path.abspath(options.patcher)
    publisher = os.path.abspath(options.publisher)

    work = tempfile.mkdtemp(prefix="ombrel-demo-")
    try:
        source, release, install = (os.path.join(work, name) for name in ("source", "release", "install"))
        key = os.path.join(work, "release-key.pem")
        write_source(source)

        print("== make a signed release", flush=True)
        public_key = show_and_run([publisher, "keygen", "--private-key", key],
                                  capture_output=True, text=True).stdout.strip()
        print(public_key, flush=True)
        show_and_run([publisher, "release", "--source", source, "--out", release, "--app-id", "demo",
                      "--channel", "live", "--release-version", "1.0.0", "--signing-key", key])

        patch = [patcher, "--install-dir", install, "--trusted-public-key", public_key, "--server"]
        with NginxServer(release) as server:
            print("\n== fresh install from", server.url, flush=True)
            show_and_run(patch + [server.url])

            print("\n== damage data/levels.pak and drop the execute bit of bin/game", flush=True)
            with open(os.path.join(install, "data", "levels.pak"), "r+b") as damaged:
                damaged.write(b"broken")
            os.chmod(os.path.join(install, "bin", "game"), 0o644)

            print("\n== repair", flush=True)
            show_and_run(patch + [server.url])
        print("\n== the repaired game:", flush=True)
        subprocess.run([os.path.join(install, "bin", "game")], check=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
