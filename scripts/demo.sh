#!/usr/bin/env bash
# Sets up a fresh machine, builds the tool, and patches then repairs an install
# from a demo release served by nginx on 127.0.0.1.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/bootstrap.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target ombrel-patcher >/dev/null
python3 scripts/demo.py --patcher build/release/patcher/ombrel-patcher
