#!/usr/bin/env bash
# Most end-to-end cases pin the clock through a preloaded library and so run the build with the
# shared C library. The fully static binary that ships must need nothing from the system and
# still, on the real clock, date files by the local calendar of the zone it is given.
#   shipped_binary.sh <oldsweep>
set -euo pipefail
tool=$1
fail() {
  echo "shipped binary: $*"
  exit 1
}

headers=$(readelf -dlW "$tool") || fail "$tool is no ELF file"
if grep -E 'NEEDED|INTERP' <<<"$headers"; then fail "needs a loader or shared libraries"; fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# Fourteen hours ahead of UTC, the local date is not the UTC date for most of the day: a binary
# that could not read the zone would remove both files or neither.
export TZ=Pacific/Kiritimati
for attempt in 1 2; do
  today=$(date +%F)
  tree=$scratch/$attempt
  mkdir -p "$tree/sub"
  touch -d "$(date -d "$today -1 day" +%F) 23:59:59" "$tree/sub/yesterday.log"
  touch -d "$today 00:00:00" "$tree/today.log"
  output=$("$tool" "$tree" '*.LOG' 1 /s) || fail "ended with status $?"
  # A run across local midnight sees other ages: then once more.
  [ "$(date +%F)" != "$today" ] || break
done
[ "$output" = "File $tree/sub/yesterday.log deleted"$'\r' ] || fail "reported: $output"
[ -f "$tree/today.log" ] && [ ! -e "$tree/sub/yesterday.log" ] || fail "removed the wrong files"
