"""The demo: a small release served by nginx on 127.0.0.1, installed into a
fresh directory, then damaged and repaired."""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from nginx_server import NginxServer  # noqa: E402
from release import write_release  # noqa: E402

DEMO_FILES = {
    "README.txt": b"Demo game, release 1.0.0\n",
    "bin/game": b"#!/bin/sh\necho 'the demo game runs'\n",
    "data/levels.pak": bytes(range(256)) * 1200,
    "data/music.ogg": b"\x4f\x67\x67\x53" + bytes(500_000),
}


def patch(patcher, install_dir, server):
    command = [patcher, "--install-dir", install_dir, "--server", server]
    print("$ ombrel-patcher --install-dir", install_dir, "--server", server, flush=True)
    subprocess.run(command, check=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--patcher", required=True)
    patcher = os.path.abspath(parser.parse_args().patcher)

    work = tempfile.mkdtemp(prefix="ombrel-demo-")
    try:
        release = os.path.join(work, "release")
        write_release(release, DEMO_FILES, executables={"bin/game"})
        install = os.path.join(work, "install")
        with NginxServer(release) as server:
            print("== fresh install", flush=True)
            patch(patcher, install, server.url)

            print("\n== damage data/levels.pak and drop the execute bit of bin/game", flush=True)
            with open(os.path.join(install, "data", "levels.pak"), "r+b") as damaged:
                damaged.write(b"broken")
            os.chmod(os.path.join(install, "bin", "game"), 0o644)

            print("\n== repair", flush=True)
            patch(patcher, install, server.url)
        print("\n== the repaired game:", flush=True)
        subprocess.run([os.path.join(install, "bin", "game")], check=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
