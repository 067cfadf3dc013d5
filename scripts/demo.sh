#!/usr/bin/env bash
# The demo: a station folder and a bay of fourteen virtual drives, produced by the headless
# station with the drives' timing model on.
set -euo pipefail
build=${1:-build/default}
repo=$(pwd)
tamblin="$(cd "$build" && pwd)/cli/tamblin"
work=$(mktemp -d /tmp/tamblin-demo-XXXXXX)
trap 'rm -rf "$work"' EXIT
station="$work/station"
bay="$work/bay"
mkdir -p "$station"
cd "$station"

step() { printf '\n== %s\n' "$*"; }
t() { "$tamblin" "$@" >/dev/null; }

step "A station: settings, the sample firmware images, one flash type"
t settings init
t library code add
t library code length 0 16
t library code load 0 "$repo/sim/firmware/vc_production.img"
t library code add
t library code length 1 8
t library code load 1 "$repo/sim/firmware/vc_scan.img"
t library flash add
for kv in "FlashName=Virtual SLC 128MB" MainFlashId=ECDA1095 BlocksPerChip=1024 \
          PagesPerBlock=64 SectorsPerPage=4 BlocksPerScanStep=1 CodeTypeIndex=0 \
          ScanCodeIndex=1 ReservedBlocks=4 FlashSpeed=3; do
  t library flash set 0 "${kv%%=*}" "${kv#*=}"
done
for kv in FlashTypeIndex=0 FormatMode=2 ZoneCount=1 Zone1Percent=100 Zone1Type=128 \
          VendorIdText=0x1E3D ProductIdText=0x0001 VendorText=Tamblin \
          "ProductText=Demo Flash Disk" Zone1Label=TAMBLIN SerialMode=2 \
          SerialTextSetting=TAMBLIN0; do
  t settings set "${kv%%=*}" "${kv#*=}"
done
"$tamblin" library code list
"$tamblin" library flash list

step "A bay of fourteen virtual drives: twelve good ones with a few factory bad blocks,"
echo "one whose flash is not in the library, one with a firmware revision the station refuses"
t sim create "$bay" --drives 12 --blocks 1024 --bad-rate 0.01 --seed 7
t sim create "$bay" --drives 1 --blocks 1024 --id "AD 76 00 00 00"
t sim create "$bay" --drives 1 --blocks 1024 --inquiry-vendor Other --serial 9999000000000099
# The station knows revisions 1.0A and 1.1A only.
sed -i 's/"romRevision": "1.0A"/"romRevision": "1.2A"/' "$bay/drive14/drive.json"

step "Production: fast format with a loader pass, one FAT zone, incrementing serials"
set +e
"$tamblin" produce --station "$station" --bay "$bay" --time-scale 0.25 --report "$work/report.json"
status=$?
set -e
echo "(tamblin produce exit status $status: 0 only when every bound drive finished)"

step "What a produced drive holds: drive01's zone 1, as a host reads it"
"$tamblin" sim export "$bay" drive01 --zone 1 -o "$work/zone1.img" >/dev/null 2>&1
fsck.fat -n "$work/zone1.img" | tail -1
step "The production record"
head -c 600 "$station/production.jsonl"; echo
