#!/usr/bin/env bash
# Builds the release benchmarks and compares sha256_file with
# `openssl dgst -sha256` on one file: bench/hash_bench.sh [MiB] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset bench >/dev/null
cmake --build --preset bench --target hash_bench -j 2
build/bench/bench/hash_bench "${1:-1024}" "${2:-5}"
