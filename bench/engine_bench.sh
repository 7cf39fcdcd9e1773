#!/usr/bin/env bash
# Builds the release patcher and runs the engine benchmark against nginx on
# 127.0.0.1: bench/engine_bench.sh [--rounds N] [--fresh-rounds N] [--sets large,small]
# The data sets (about 1.4 GiB) live in a temp dir that is removed afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset bench >/dev/null
cmake --build --preset bench --target ombrel-patcher -j 2
exec python3 bench/engine_bench.py --patcher build/bench/bin/ombrel-patcher "$@"
