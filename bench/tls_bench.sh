#!/usr/bin/env bash
# Builds a release patcher that trusts a root made for this run beside the
# usual bundle, and runs the HTTPS benchmark against nginx on 127.0.0.1:
# bench/tls_bench.sh [--rounds N] [--baseline OTHER-PATCHER]
# A baseline must be built with the same bundle (see the path printed below).
set -euo pipefail
cd "$(dirname "$0")/.."
work=build/bench-tls-roots
mkdir -p "$work"
# A new root when there is none or it expires within a day.
if ! openssl x509 -checkend 86400 -noout -in "$work/root.pem" 2>/dev/null; then
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 \
    -subj "/CN=ombrel bench root" -addext "basicConstraints=critical,CA:TRUE" \
    -keyout "$work/root.key" -out "$work/root.pem" 2>/dev/null
  cat /etc/ssl/certs/ca-certificates.crt "$work/root.pem" > "$work/bundle.pem"
fi
echo "roots built in: $(pwd)/$work/bundle.pem"
cmake -S . -B build/bench-tls -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DOMBREL_ROOT_CERTIFICATES="$(pwd)/$work/bundle.pem" >/dev/null
cmake --build build/bench-tls --target ombrel-patcher -j 2
exec python3 bench/tls_bench.py --patcher build/bench-tls/bin/ombrel-patcher \
  --root-certificate "$work/root.pem" --root-key "$work/root.key" "$@"
