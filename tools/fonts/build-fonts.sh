#!/usr/bin/env bash
# Remakes the font files under src/design/fonts/files from the upstream npm packages.
#
#   tools/fonts/build-fonts.sh
#
# Needs npm and Debian's fonttools with brotli (tools/deps/design.txt). The packages are
# installed into a temporary folder without running their install scripts; the resulting
# .ttf files and the upstream licences replace those in src/design/fonts/files. The build
# itself never runs this: the files are committed. Run it after changing
# src/design/fonts/icons.txt or the versions below, then commit the files it wrote.
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
out="$root/src/design/fonts/files"
icons="$root/src/design/fonts/icons.txt"

packages=(
  "@ibm/plex-sans@2.0.0"
  "@ibm/plex-mono@2.5.0"
  "@expo-google-fonts/onest@0.4.2"
  "material-symbols@0.50.0"
)

python=/usr/bin/python3
"$python" -c 'import fontTools, brotli' 2>/dev/null ||
  { echo "build-fonts: needs the Debian packages fonttools and python3-brotli" >&2; exit 1; }
command -v npm >/dev/null || { echo "build-fonts: needs npm" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

(
  cd "$work"
  npm init -y >/dev/null
  npm install --silent --no-audit --no-fund --ignore-scripts --no-save "${packages[@]}"
)
modules="$work/node_modules"

made="$work/out"
"$python" "$root/tools/fonts/make_fonts.py" "$modules" "$icons" "$made"

mkdir -p "$out"
rm -f "$out"/*.ttf
cp "$made"/*.ttf "$out"/
install -m 644 "$modules/@expo-google-fonts/onest/LICENSE_FONT" "$out/LICENSE-Onest.txt"
install -m 644 "$modules/@ibm/plex-sans/LICENSE.txt" "$out/LICENSE-IBM-Plex-Sans.txt"
install -m 644 "$modules/@ibm/plex-mono/LICENSE.txt" "$out/LICENSE-IBM-Plex-Mono.txt"
install -m 644 "$modules/material-symbols/LICENSE" "$out/LICENSE-Material-Symbols.txt"
echo "build-fonts: wrote $(ls "$out"/*.ttf | wc -l) fonts to $out"
