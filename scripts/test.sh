#!/usr/bin/env bash
# Sets up a fresh machine, then builds and runs every test twice: in the normal
# build and in the address+undefined sanitizer build.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/bootstrap.sh

jobs=$(nproc)
for preset in release sanitize; do
  echo "== $preset build" >&2
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done
