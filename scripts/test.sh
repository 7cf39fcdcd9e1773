#!/usr/bin/env bash
# Sets up a fresh machine, checks the formatting, then builds and runs every
# test twice: in the normal build and in the address+undefined sanitizer build.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/steps.sh

bash scripts/bootstrap.sh
step "checking every C++ file against .clang-format" bash scripts/check-format.sh

jobs=$(nproc)
for preset in release sanitize; do
  step "configuring the $preset build (build/$preset)" cmake --preset "$preset"
  step "building the $preset build" cmake --build --preset "$preset" -j "$jobs"
  echo "==> testing the $preset build" >&2
  ctest --preset "$preset" -j "$jobs"
done
