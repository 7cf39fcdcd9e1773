#!/usr/bin/env bash
# Builds the publisher and compares a first push of a 10,000-file release to
# a local Ceph object gateway with s3cmd sync and rclone copy --transfers 8;
# then a second push, which uploads nothing: bench/push_bench.sh [--files N]
# Needs ceph-mon, ceph-osd, radosgw, s3cmd and rclone from Debian.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset bench >/dev/null
cmake --build --preset bench --target ombrel-publish -j 2
exec python3 bench/push_bench.py --publish build/bench/bin/ombrel-publish "$@"
