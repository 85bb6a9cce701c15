#!/usr/bin/env bash
# Instructions a record of plomek on small records, counted by callgrind: a
# figure that does not depend on the machine's speed or load, so CI can
# check it. The cost of one record is the difference between two files of
# the same items (20,000 and 200,000), so start-up and the volume's own
# work drop out.
#
#   bench/instructions.sh PLOMEK MAKE_SER [LIMIT]
#
# Prints the figure; fails (status 1, a line saying so) above LIMIT (200).
set -euo pipefail

if [ $# -lt 2 ]; then
  echo "usage: bench/instructions.sh PLOMEK MAKE_SER [LIMIT]" >&2
  exit 2
fi
plomek=$1
make_ser=$2
limit=${3:-200}
command -v valgrind >/dev/null || { echo "instructions: valgrind is needed" >&2; exit 2; }

work="$(mktemp -d "${TMPDIR:-/tmp}/plomek-instr.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# Records in a small-records file: the items, an object per 2,000 of them
# (make_ser's grouping) and the volume header.
records() { echo $(( $1 + ($1 + 1999) / 2000 + 1 )); }

# Instructions of one run of plomek over a fresh small-records file.
count() {  # items
  "$make_ser" small "$work/small.ser" "$1" >/dev/null
  local log="$work/callgrind.log" last
  valgrind --tool=callgrind --callgrind-out-file=/dev/null --log-file="$log" \
    "$plomek" "$work/small.ser" >"$work/out" </dev/null || true
  last=$(tail -n 1 "$work/out")
  if [ "$last" != "Finished successfully , file was not modified." ]; then
    echo "instructions: plomek did not walk the file to its end: $last" >&2
    exit 2
  fi
  sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$log"
}

few=20000 many=200000
ir_few=$(count $few)
ir_many=$(count $many)
per_record=$(awk -v a="$ir_few" -v b="$ir_many" -v ra="$(records $few)" -v rb="$(records $many)" \
  'BEGIN { printf "%.1f", (b - a) / (rb - ra) }')
echo "instructions a record (callgrind, small records): $per_record (limit $limit)"
if awk -v x="$per_record" -v l="$limit" 'BEGIN { exit !(x > l) }'; then
  echo "FAIL: $per_record instructions a record is above the limit of $limit"
  exit 1
fi
