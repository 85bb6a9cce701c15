#!/usr/bin/env bash
# plomek-set's examination of two hostile images, which must cost what their
# clusters cost and no more:
#   - a 1 GiB FAT32 image (sparse) whose 1,000 other files' chains all run
#     into one cluster that links to itself;
#   - a FAT12 image whose directories are cross-linked 40 levels deep, each
#     level listed twice by the one above (refused at the first shared
#     cluster).
# Prints, for each, the median wall time of 5 runs (target under 0.1 s) and
# the instructions callgrind counts; fails (status 1, a line saying so) only
# on the instructions, above LIMIT (millions, 20 unless given), never on the
# time, which moves with the machine.
#
#   bench/examination.sh PLOMEK_SET MAKE_IMAGE MAKE_SER [LIMIT]
set -euo pipefail

if [ $# -lt 3 ]; then
  echo "usage: bench/examination.sh PLOMEK_SET MAKE_IMAGE MAKE_SER [LIMIT]" >&2
  exit 2
fi
set_bin=$1
make_image=$2
make_ser=$3
limit=${4:-20}
for t in valgrind mcopy; do
  command -v $t >/dev/null || { echo "examination: $t is needed" >&2; exit 2; }
done
mkfs_fat=$(command -v mkfs.fat || { [ -x /usr/sbin/mkfs.fat ] && echo /usr/sbin/mkfs.fat; } || echo /sbin/mkfs.fat)

work="$(mktemp -d "${TMPDIR:-/tmp}/plomek-exam.XXXXXX")"
trap 'rm -rf "$work"' EXIT

"$mkfs_fat" -F 32 -C "$work/loops.img" 1048576 >/dev/null
"$make_ser" floppy "$work/DATA.SER" >/dev/null
mkdir "$work/files"
for i in $(seq -w 0 999); do echo x >"$work/files/F$i.TXT"; done
MTOOLS_SKIP_CHECK=1 mcopy -i "$work/loops.img" "$work/DATA.SER" "$work"/files/* ::/
echo "  loops.img: $("$make_image" loops "$work/loops.img")"
echo "  levels.img: $("$make_image" levels "$work/levels.img" 40)"

median_ms() {  # command...
  local times=() i start end
  for i in 1 2 3 4 5; do
    start=$(date +%s%N)
    "$@" >/dev/null </dev/null || true
    end=$(date +%s%N)
    times+=($(( (end - start) / 1000 )))
  done
  printf '%s\n' "${times[@]}" | sort -n | awk 'NR == 3 { printf "%.2f", $1 / 1000 }'
}
instructions() {  # command...
  { valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null </dev/null || true; } |
    sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}

failed=0
for image in loops levels; do
  last=$({ "$set_bin" -n "$work/$image.img" || true; } | tail -n 1)
  ms=$(median_ms "$set_bin" -n "$work/$image.img")
  ir=$(instructions "$set_bin" -n "$work/$image.img")
  millions=$(awk -v x="$ir" 'BEGIN { printf "%.1f", x / 1e6 }')
  echo "  $image: $ms ms (median of 5; target 0.1 s), $millions M instructions (limit $limit M): $last"
  if awk -v x="$millions" -v l="$limit" 'BEGIN { exit !(x > l) }'; then
    echo "FAIL: the examination of $image.img took $millions M instructions, above $limit M"
    failed=1
  fi
done
exit $failed
