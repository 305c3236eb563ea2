#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. The lists live in tools/deps/,
# one file per area, one package per line ('#' starts a comment). Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/deps"
mapfile -t wanted < <(cat ./*.txt | sed 's/#.*//' | tr -s ' \t' '\n' | grep -v '^$' | sort -u)
missing=()
for pkg in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y --no-install-recommends "${missing[@]}"
