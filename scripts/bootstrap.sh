#!/usr/bin/env bash
# Installs, from Debian's packages, whatever building, testing and the demo
# need and this machine lacks. Quiet when everything is already there.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  libssl-dev libcurl4-openssl-dev zlib1g-dev ca-certificates
  libgtest-dev googletest
  libcli11-dev libicu-dev
  python3 nginx-light openssl curl
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done

if ((${#missing[@]} > 0)); then
  echo "bootstrap: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
