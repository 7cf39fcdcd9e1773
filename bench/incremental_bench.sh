#!/usr/bin/env bash
# Builds the release publisher and compares an incremental release (3 of
# 10,000 files changed) with `find` + `sha256sum` of the changed files:
# bench/incremental_bench.sh [--rounds N]. Needs strace for the sync times.
# The tree (about 330 MiB, two copies) lives in a temp dir that is removed
# afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset bench >/dev/null
cmake --build --preset bench --target ombrel-publish -j 2
exec python3 bench/incremental_bench.py --publish build/bench/bin/ombrel-publish "$@"
