#!/usr/bin/env python3
"""Fresh installs over HTTPS against their peer, in one run, on 127.0.0.1.

nginx serves a release of 1,000 files of 4 to 64 KiB over TLS with a
certificate from a root made for this run. The patcher only trusts the roots
built into it, so it must be a build whose bundle holds that root:
bench/tls_bench.sh makes one (build/bench-tls) and passes --root-key and
--root-certificate. Contenders, alternating within each round:

  ours      ombrel-patcher into an empty directory, one TLS connection per
            file, as every run makes them;
  baseline  (with --baseline) another build, made with the same bundle;
  peer      one curl process fetching every blob, trusting only the run's
            root, with a new connection for every file ("Connection: close",
            no TLS session reuse), then `sync --data` and
            `openssl dgst -sha256` over every file.

Reported as by the engine benchmark (wall time, CPU time, peak memory per
round), and the median of CPU time over the peer's.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
sys.path.insert(0, str(ROOT / "bench"))

from engine_bench import compare, report, run_chain, run_measured, set_aside, write_release  # noqa: E402
from nginx_server import NginxServer  # noqa: E402

FILES = 1000


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--patcher", required=True)
    parser.add_argument("--baseline", default=None)
    parser.add_argument("--root-certificate", required=True, help="the root the patcher build trusts")
    parser.add_argument("--root-key", required=True)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="ombrel-tls-bench-") as scratch_name:
        scratch = Path(scratch_name)
        server_root = scratch / "server"
        write_release(server_root, "small")
        # Only the first files: a thousand TLS handshakes per contender and round.
        manifest_path = server_root / "channels" / "small.json"
        manifest = json.loads(manifest_path.read_text())
        chosen = dict(list(manifest["files"].items())[:FILES])
        manifest["files"] = chosen
        manifest_path.write_text(json.dumps(manifest))

        leaf_key, leaf_request, leaf = scratch / "leaf.key", scratch / "leaf.csr", scratch / "leaf.pem"
        extensions = scratch / "leaf.ext"
        extensions.write_text("subjectAltName=IP:127.0.0.1\n")
        quiet = {"check": True, "stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
        subprocess.run(["openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", leaf_key, "-out", leaf_request], **quiet)
        subprocess.run(["openssl", "x509", "-req", "-in", leaf_request, "-CA", args.root_certificate,
                        "-CAkey", args.root_key, "-CAcreateserial", "-CAserial", scratch / "serial",
                        "-days", "2", "-extfile", extensions, "-out", leaf], **quiet)

        with NginxServer(server_root, tls=(leaf, leaf_key)) as server:
            url = server.url
            install, peer_dir, trash = scratch / "install", scratch / "peer", scratch / "trash"
            curl_config = scratch / "curl.conf"
            with open(curl_config, "w", encoding="utf-8") as config:
                for path, entry in chosen.items():
                    config.write(f'url = "{url}/blobs/{entry["sha256"]}"\noutput = "{peer_dir / path}"\n')
            peer_paths = [str(peer_dir / path) for path in chosen]

            def patch(binary):
                return lambda: run_measured([binary, "--install-dir", str(install), "--server", url,
                                             "--channel", "small"])

            def peer():
                return run_chain([
                    ["curl", "--silent", "--show-error", "--fail", "--create-dirs", "--no-sessionid",
                     "--header", "Connection: close", "--cacert", args.root_certificate,
                     "--config", str(curl_config)],
                    ["sync", "--data", *peer_paths],
                    ["openssl", "dgst", "-sha256", *peer_paths],
                ])

            contenders = [("ours", patch(os.path.abspath(args.patcher)))]
            if args.baseline:
                contenders.append(("baseline", patch(os.path.abspath(args.baseline))))
            contenders.append(("peer", peer))

            def start_empty(label):
                set_aside(peer_dir if label == "peer" else install, trash)

            results = compare(args.rounds, contenders, start_empty)

    report(f"fresh install of {FILES} files over HTTPS, one connection per file", results)
    print(f"  CPU time over the peer's, median: "
          f"{statistics.median(r['ours'][1] / r['peer'][1] for r in results):.3f}")

if __name__ == "__main__":
    main()
