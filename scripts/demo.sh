#!/usr/bin/env bash
# Sets up a fresh machine, builds both tools, makes a signed demo release with
# ombrel-publish, serves it with nginx on 127.0.0.1, installs it, damages the
# install and repairs it, then stops the server.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/steps.sh

bash scripts/bootstrap.sh
step "configuring the release build (build/release)" cmake --preset release
step "building ombrel-patcher and ombrel-publish (a few minutes the first time)" \
  cmake --build --preset release -j "$(nproc)" --target ombrel-patcher ombrel-publish
echo "==> running the demo" >&2
python3 scripts/demo.py --patcher build/release/bin/ombrel-patcher \
                        --publisher build/release/bin/ombrel-publish
