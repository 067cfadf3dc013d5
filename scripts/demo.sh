#!/usr/bin/env bash
# The demo: what the station can do so far, run from a fresh station folder.
set -euo pipefail
build=${1:-build/default}
tamblin="$(cd "$build" && pwd)/cli/tamblin"
station=$(mktemp -d /tmp/tamblin-demo-XXXXXX)
trap 'rm -rf "$station"' EXIT
cd "$station"

step() { printf '\n== %s\n' "$*"; }

step "A new station's settings file (settings.dll, $(printf "%'d" 2197384) bytes)"
"$tamblin" settings init
ls -l settings.dll

step "Production options for a two-zone FAT drive with a fixed serial"
"$tamblin" settings set FormatMode 2
"$tamblin" settings set ZoneCount 2
"$tamblin" settings set Zone1Percent 60
"$tamblin" settings set Zone1Label TAMBLIN
"$tamblin" settings set VendorText Tamblin
"$tamblin" settings set SerialMode 1
"$tamblin" settings set SerialTextSetting 0123456789ABCDEF
"$tamblin" settings show | head -20

step "A value that does not fit is refused and the file is left as it was"
"$tamblin" settings set FlashCount 300 || echo "(exit status $?)"

step "The station's texts in its three languages"
for lcid in 2052 1028 1033; do
  printf '%s: %s | %s\n' "$lcid" "$("$tamblin" message 0x8101 --locale $lcid)" \
    "$("$tamblin" message 0x801D --locale $lcid)"
done
