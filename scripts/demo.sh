#!/usr/bin/env bash
# Sets up a fresh machine, builds both tools, makes a signed demo release with
# ombrel-publish, serves it with nginx on 127.0.0.1, installs it, damages the
# install and repairs it, then stops the server.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/bootstrap.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target ombrel-patcher ombrel-publish >/dev/null
python3 scripts/demo.py --patcher build/release/patcher/ombrel-patcher \
                        --publisher build/release/publisher/ombrel-publish
