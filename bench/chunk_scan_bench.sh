#!/usr/bin/env bash
# Scanning speed of the delta chunker against `openssl dgst -sha256`, peak
# memory and index size, on a file built from real data: the shared libraries
# of this machine concatenated up to the size asked for (default 500 MB).
#
#   bench/chunk_scan_bench.sh [bytes] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
bytes=${1:-500000000}
rounds=${2:-5}

cmake --preset bench >/dev/null
cmake --build --preset bench --target chunk_scan_bench -j 2

data=build/bench/data
file=$data/libraries-$bytes.bin
if [[ ! -f $file || $(stat -c %s "$file") != "$bytes" ]]; then
  mkdir -p "$data"
  find /usr/lib/x86_64-linux-gnu -type f \( -name '*.so*' -o -name '*.a' \) -size +10k -print0 |
    sort -z | xargs -0 cat 2>/dev/null | head -c "$bytes" >"$file.tmp" || true
  if [[ $(stat -c %s "$file.tmp") != "$bytes" ]]; then
    echo "chunk_scan_bench: this machine's libraries hold fewer than $bytes bytes" >&2
    rm -f "$file.tmp"
    exit 1
  fi
  mv "$file.tmp" "$file"
fi
build/bench/bench/chunk_scan_bench "$file" "$rounds"
