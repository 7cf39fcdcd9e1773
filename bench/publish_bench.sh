#!/usr/bin/env bash
# Builds the release publisher and compares a first release of 10,000 small
# files with `cp -r` + `sync` of the same tree: bench/publish_bench.sh [--rounds N]
# The tree (about 330 MiB, three copies at most) lives in a temp dir that is
# removed afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset bench >/dev/null
cmake --build --preset bench --target ombrel-publish -j 2
exec python3 bench/publish_bench.py --publish build/bench/bin/ombrel-publish "$@"
