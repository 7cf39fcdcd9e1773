#!/usr/bin/env bash
# Installs, from Debian's packages, whatever building, testing and the demo
# need and this machine lacks.
set -euo pipefail
source "$(dirname "$0")/steps.sh"

packages=(
  g++ cmake ninja-build pkg-config
  libssl-dev libcurl4-openssl-dev zlib1g-dev ca-certificates
  libgtest-dev googletest
  libcli11-dev libicu-dev libxxhash-dev
  python3 nginx-light openssl curl
  clang-format
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done

if ((${#missing[@]} > 0)); then
  export DEBIAN_FRONTEND=noninteractive
  step "updating Debian's package lists" apt-get update
  step "installing Debian packages: ${missing[*]}" \
    apt-get install -y --no-install-recommends "${missing[@]}"
else
  echo "==> Debian packages: all present" >&2
fi
