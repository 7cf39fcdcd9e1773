#!/usr/bin/env bash
# Fails when a C++ file in the repository differs from what .clang-format
# makes of it. Pinned to Debian's clang-format 14: other versions lay some
# constructs out differently, and the check must mean the same everywhere.
# With --fix, rewrites the files instead.
set -euo pipefail
cd "$(dirname "$0")/.."

formatter=clang-format
version=$("$formatter" --version)
if [[ $version != *"version 14."* ]]; then
  echo "check-format: needs clang-format 14 (Debian's clang-format package), found: $version" >&2
  exit 1
fi

mapfile -d '' files < <(git ls-files -z -- '*.cpp' '*.hpp')
if [[ ${1:-} == --fix ]]; then
  "$formatter" -i -- "${files[@]}"
  exit 0
fi
if ! "$formatter" --dry-run --Werror -- "${files[@]}"; then
  echo "check-format: the files above differ from .clang-format; run scripts/check-format.sh --fix" >&2
  exit 1
fi
