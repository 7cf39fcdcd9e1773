#!/usr/bin/env bash
# Builds a fuzz target with AFL++ (Debian package afl++), GCC's basic-block
# hook and the address and undefined-behaviour sanitizers, then fuzzes it for
# the given number of seconds on one core: `manifest` (the default) fuzzes
# manifest_envelope_from_slice, `chunk_index` the chunk index reader,
# `byte_ranges` the multipart/byteranges reader of range answers. Findings
# stay in build/fuzz/findings (build/fuzz/findings-{target} for the others);
# crashes are listed at the end.
#
#   bench/fuzz/run.sh SECONDS [manifest|chunk_index|byte_ranges]
#
# GCC plugin mode (afl-g++-fast) would be the usual way, but Debian's plugin
# refuses the installed GCC as a different build, and clang 14 cannot compile
# this C++23 code; the block hook in afl_block_hook.cpp feeds AFL's map
# instead, with persistent mode from AFL's driver.
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds=${1:?usage: bench/fuzz/run.sh SECONDS [manifest|chunk_index|byte_ranges]}
target=${2:-manifest}
build=build/fuzz
case "$target" in
  manifest) findings=$build/findings corpus=bench/fuzz/corpus dictionary=(-x bench/fuzz/json.dict) ;;
  chunk_index) findings=$build/findings-chunk_index corpus=bench/fuzz/corpus_chunk_index dictionary=() ;;
  byte_ranges) findings=$build/findings-byte_ranges corpus=bench/fuzz/corpus_byte_ranges dictionary=() ;;
  *) echo "fuzz: no target named $target (manifest, chunk_index or byte_ranges)" >&2; exit 2 ;;
esac

if ! command -v afl-fuzz >/dev/null; then
  echo "fuzz: installing afl++" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends afl++ >/dev/null
fi

cmake -S . -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DOMBREL_WERROR=ON -DOMBREL_SANITIZE=ON -DOMBREL_BUILD_TESTS=OFF \
  -DOMBREL_BUILD_BENCH=ON -DOMBREL_BUILD_FUZZ=ON >/dev/null
cmake --build "$build" --target "${target}_fuzz" -j 2

# Resume an earlier campaign when there is one; otherwise start from the seeds.
input=$corpus
if [[ -d "$findings/default/queue" ]]; then
  input=-
fi

export AFL_SKIP_CPUFREQ=1 AFL_NO_UI=1 AFL_NO_AFFINITY=1
export ASAN_OPTIONS=abort_on_error=1:symbolize=0:detect_leaks=0
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1
afl-fuzz -i "$input" -o "$findings" "${dictionary[@]}" -V "$seconds" \
  -- "$build/bench/fuzz/${target}_fuzz"

crashes=("$findings"/default/crashes/id*)
if [[ -e "${crashes[0]}" ]]; then
  echo "fuzz: ${#crashes[@]} crashing inputs in $findings/default/crashes" >&2
  exit 1
fi
echo "fuzz: no crashes" >&2
