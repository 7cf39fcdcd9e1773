#!/usr/bin/env bash
# Builds the release tools and runs the delta benchmark against nginx on
# 127.0.0.1: bench/delta_bench.sh [--size-mb N] [--rate 20m]
# The data sets (about four times the file's size) live in a temp dir that is
# removed afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset bench >/dev/null
cmake --build --preset bench --target ombrel-patcher ombrel-update ombrel-publish -j 2
exec python3 bench/delta_bench.py --patcher build/bench/bin/ombrel-patcher \
  --update build/bench/bin/ombrel-update --publish build/bench/bin/ombrel-publish "$@"
