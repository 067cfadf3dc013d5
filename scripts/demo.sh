#!/usr/bin/env bash
# The demo: a station folder and a bay of fourteen virtual drives, produced by the headless
# station with the drives' timing model on.
set -euo pipefail
build=${1:-build/default}
repo=$(pwd)
tamblin="$(cd "$build" && pwd)/cli/tamblin"
# TAMBLIN_DEMO_DIR: make the station and bay there and keep them (./run station uses it).
if [ -n "${TAMBLIN_DEMO_DIR:-}" ]; then
  work=$TAMBLIN_DEMO_DIR
  mkdir -p "$work"
else
  work=$(mktemp -d /tmp/tamblin-demo-XXXXXX)
  [ -n "${TAMBLIN_DEMO_KEEP:-}" ] || trap 'rm -rf "$work"' EXIT
fi
station="$work/station"
bay="$work/bay"
mkdir -p "$station"
cd "$station"

step() { printf '\n== %s\n' "$*"; }
t() { "$tamblin" "$@" >/dev/null; }

step "A station: settings, the sample firmware images, three flash types"
t settings init
t library code add
t library code length 0 16
t library code load 0 "$repo/sim/firmware/vc_production.img"
t library code add
t library code length 1 8
t library code load 1 "$repo/sim/firmware/vc_scan.img"
# name, ID, blocks per chip, double die
flash_type() {
  local row=$1
  t library flash add
  for kv in "FlashName=$2" "MainFlashId=$3" "BlocksPerChip=$4" "DoubleDie=$5" PagesPerBlock=64 \
            SectorsPerPage=4 BlocksPerScanStep=1 CodeTypeIndex=0 ScanCodeIndex=1 \
            ReservedBlocks=4 FlashSpeed=3; do
    t library flash set "$row" "${kv%%=*}" "${kv#*=}"
  done
}
flash_type 0 "Virtual SLC 512MB" ECDA1095 4096 0
flash_type 1 "Virtual SLC 1GB" 98DC9015 8192 0
flash_type 2 "Virtual SLC 2x512MB DD" ADDA1095 4096 1
# Detection picks each drive's flash type; a zone 1 bar at 100 % gives one zone.
for kv in FormatMode=2 Zone1Percent=100 Zone1Type=128 \
          VendorIdText=0x1E3D ProductIdText=0x0001 VendorText=Tamblin \
          "ProductText=Demo Flash Disk" Zone1Label=TAMBLIN SerialMode=2 \
          SerialTextSetting=1E3D0000; do
  t settings set "${kv%%=*}" "${kv#*=}"
done
"$tamblin" library code list
"$tamblin" library flash list

step "A bay of fourteen virtual drives"
echo "  6 x 512 MB and 5 x 1 GB, a few factory bad blocks on each;"
echo "  1 double-die drive (two 512 MB dies answering at chip positions 0 and 2);"
echo "  1 whose flash is not in the library; 1 with a firmware revision the station refuses"
t sim create "$bay" --drives 6 --blocks 4096 --bad-rate 0.004 --seed 7
t sim create "$bay" --drives 5 --blocks 8192 --id "98 DC 90 15" --bad-rate 0.002 --seed 17
t sim create "$bay" --drives 1 --blocks 4096 --id "AD DA 10 95" --id "00" --id "AD DA 10 95" \
  --bad-blocks 5,600,4100
t sim create "$bay" --drives 1 --blocks 1024 --id "C2 76 00 00 00"
t sim create "$bay" --drives 1 --blocks 1024 --inquiry-vendor Other --serial 9999000000000099
# The station knows revisions 1.0A and 1.1A only.
sed -i 's/"romRevision": "1.0A"/"romRevision": "1.2A"/' "$bay/drive14/drive.json"
"$tamblin" sim list "$bay"
# TAMBLIN_DEMO_SETUP_ONLY: the station and the bay, without the run.
[ -z "${TAMBLIN_DEMO_SETUP_ONLY:-}" ] || exit 0

step "Production: fast format with a loader pass, one FAT zone, incrementing serials"
set +e
"$tamblin" produce --station "$station" --bay "$bay" --time-scale "${TAMBLIN_DEMO_TIME_SCALE:-1}" \
  --report "$work/report.json" --bad-blocks "$work/badblocks.txt"
status=$?
set -e
echo "(tamblin produce exit status $status: 0 only when every bound drive finished)"

step "What a produced drive holds: drive01's zone 1, as a host reads it"
fsck_status=1
if "$tamblin" sim export "$bay" drive01 --zone 1 -o "$work/zone1.img" >/dev/null; then
  set +e
  fsck.fat -n "$work/zone1.img" | tail -1
  fsck_status=${PIPESTATUS[0]}
  set -e
fi

step "The production record, one drive per line ($station/production.jsonl)"
cat "$station/production.jsonl"

step "What the demo checked"
python3 - "$work/report.json" "$work/badblocks.txt" "$status" "$fsck_status" <<'EOF'
import json, sys
report = json.load(open(sys.argv[1], encoding="utf-8"))
listed = open(sys.argv[2], "rb").read().count(b"is bad block")
status, fsck = int(sys.argv[3]), int(sys.argv[4])
slots, refused = report["slots"], report["refused"]
done = [s for s in slots if s["finished"]]
def who(d):
    return " ".join(x for x in (d.get("port"), d.get("driveSerial")) if x) or "?"
print(f"- {len(slots) + len(refused)} drives plugged in: {len(slots)} took a slot and "
      f"{len(done)} of them finished, {len(refused)} refused")
for s in slots:
    if not s["finished"]:
        print(f"- slot {s['slot']} ({who(s)}) did not finish: {s['result']}")
for d in refused:
    print(f"- {who(d)} had no slot: {d['reason']}")
print(f"- {sum(s['badBlocks'] for s in done)} bad blocks on the finished drives; the bad-block "
      f"list (badblocks.txt) names the {listed} the scans found")
print("- drive01's zone 1 " + ("is clean by fsck.fat" if fsck == 0 else "is NOT clean by fsck.fat"))
print(f"- tamblin produce exited {status}: " +
      ("every drive finished" if status == 0 else "not every drive that took a slot finished"))
EOF
