#!/usr/bin/env bash
# The read-ahead benchmark: builds plomek three times (window on, window
# off, and statically linked as in the Linux download), generates its files
# in a temporary directory, and times plomek on each against the window-off
# build, `cat FILE` and `wc -c FILE`, and the static build's start-up on a
# floppy-size file against `wc -c`.
#
#   bench/run.sh            full files (about 2.5 GB of temporary space)
#   bench/run.sh --quick    small files, a few seconds, for a smoke run
#
# It also times plomek-set --check on volumes inside FAT disk images against
# the same volumes as plain files (the small-records file inside a FAT32
# image, and a two-floppy set), made with mkfs.fat and mtools.
#
# It also counts plomek's instructions a record on small records with
# callgrind (bench/instructions.sh). It fails, after printing every figure,
# only on figures that hold from one machine to another: instructions a
# record above 200, a walk inside a FAT32 image of more than 1.2 times the
# instructions of the same file walked plain, or a peak resident memory of
# 2 MiB or more. Time
# ratios are printed with their targets and never failed on: they move
# with the machine and with whatever else runs on it.
#
# Environment: ROUNDS, WARMUP override the rounds; TMPDIR picks the disk.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
quick=0
[ "${1:-}" = "--quick" ] && quick=1

if [ $quick = 1 ]; then
  small_items=100000; defects=50; large_items=500
  rounds=${ROUNDS:-5}; warmup=${WARMUP:-1}
else
  small_items=2000000; defects=1000; large_items=20000
  rounds=${ROUNDS:-9}; warmup=${WARMUP:-2}
fi

command -v valgrind >/dev/null || { echo "bench: valgrind is needed (apt-get install valgrind)" >&2; exit 1; }

build="$root/build-bench"
echo "== building (window on: $build/on, window off: $build/off, static: $build/static)"
for variant in on off static; do
  flag=$([ $variant = off ] && echo OFF || echo ON)
  static=$([ $variant = static ] && echo ON || echo OFF)
  cmake -S "$root" -B "$build/$variant" -G Ninja -DPLOMEK_READ_AHEAD=$flag -DPLOMEK_STATIC=$static \
    -DPLOMEK_TESTS=OFF >/dev/null
  ninja -C "$build/$variant" -j2 plomek plomek-set make_ser make_image bench_run ref_walk >/dev/null
done
on="$build/on/plomek"
set_on="$build/on/plomek-set"
off="$build/off/plomek"
static="$build/static/plomek"
make_ser="$build/on/bench/make_ser"
bench_run="$build/on/bench/bench_run"
ref_walk="$build/on/bench/ref_walk"
failures=()

work="$(mktemp -d "${TMPDIR:-/tmp}/plomek-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
need_mb=$([ $quick = 1 ] && echo 200 || echo 2600)
free_mb=$(df -Pm "$work" | awk 'NR == 2 { print $4 }')
if [ "$free_mb" -lt "$need_mb" ]; then
  echo "bench: $work has $free_mb MB free, needs about $need_mb MB" >&2
  exit 1
fi

echo "== generating files in $work"
"$make_ser" small "$work/small.ser" $small_items
"$make_ser" small "$work/repairs.ser" $small_items $defects
"$make_ser" large "$work/large.ser" $large_items
"$make_ser" floppy "$work/floppy.ser"

echo "== machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //'), shared with other work"
echo "== $rounds rounds after $warmup warm-up rounds; wall times in ms; peak = largest ru_maxrss of the child"
cat_bin="$(command -v cat)"
wc_bin="$(command -v wc)"

# Both builds must have walked the whole file to its success line.
expect() {  # output count line
  local found
  found=$(grep -cF -- "$3" <<<"$1" || true)
  if [ "$found" != "$2" ]; then
    echo "bench: expected $2 runs ending with: $3" >&2
    exit 1
  fi
}

# Every command reads the same kind of copy of the file: a file just copied
# reads more slowly than one the generator wrote (cat: 12.7 against 10.9 ms
# on small records), so plomek on a fresh copy against cat on the original
# would charge plomek for the copy.
compare() {  # name file copy-kind [reference]
  local name=$1 file=$2 kind=$3 reference=${4:-} result
  echo
  echo "-- $name: $(stat -c %s "$file") bytes"
  result="$("$bench_run" "$rounds" "$warmup" \
    plomek "@$on {$kind:$file}" \
    window-off "@$off {$kind:$file}" \
    cat "$cat_bin {$kind:$file}" \
    wc "$wc_bin -c {$kind:$file}" \
    ${reference:+reference "@$ref_walk {$kind:$file}"})"
  echo "$result"
  expect "$result" 2 'exit 0, "Finished successfully , file was not modified."'
  check_peak "$name" plomek "$result"
  if [ -n "$reference" ]; then
    expect "$result" 1 "exit 0, \"ref_walk: $reference\""
  fi
  last_result=$result
}

# The peak resident memory of a build of plomek, named as in result.
check_peak() {  # file-name command result
  local peak
  peak=$(awk -v c="$2" '$1 == c { print $5; exit }' <<<"$3")
  if [ "$peak" -ge 2048 ]; then
    failures+=("$1: $2's peak resident memory is $peak KiB, 2 MiB or more")
  fi
}

# The first command's ratio to command in a comparison's result (the last
# one's by default).
ratio_to() {  # command [result]
  awk -v c="$1" '$1 == c { sub(/^[^\/]*\/[^ ]* = /, ""); print $1 }' <<<"${2:-$last_result}"
}

small_objects=$(( (small_items + 1999) / 2000 ))
compare "small records ($small_items items)" "$work/small.ser" fresh \
  "$small_objects objects, $small_items items, 0 defective tags"
small_cat=$(ratio_to cat)
small_ref=$(ratio_to reference)
echo "  small records: plomek/cat $small_cat (target 2.5), plomek/reference $small_ref (target 1.5)"
# plomek never writes a valid file (its last line says so), so one copy serves every run.
compare "large data ($large_items items)" "$work/large.ser" once
compare "floppy" "$work/floppy.ser" fresh

echo
echo "-- start-up: the static build (the Linux download) on the floppy, against wc -c"
result="$("$bench_run" "$rounds" "$warmup" \
  static "@$static {fresh:$work/floppy.ser}" \
  plomek "@$on {fresh:$work/floppy.ser}" \
  wc "$wc_bin -c {fresh:$work/floppy.ser}")"
echo "$result"
expect "$result" 2 'exit 0, "Finished successfully , file was not modified."'
check_peak floppy static "$result"
# CPU times too: on a machine that other work shares, the wall times wait
# for a processor and the CPU times do not.
cpu_ratio=$(awk '$1 == "static" { s = $4 } $1 == "wc" { w = $4 } END { printf "%.3f", s / w }' <<<"$result")
echo "  floppy: static/wc $(ratio_to wc "$result") (target 1.2; by median CPU time $cpu_ratio)," \
  "static/plomek $(ratio_to plomek "$result")"

echo "== volumes inside disk images (plomek-set --check; the image and the plain file each copied once)"
for t in mkfs.fat mcopy mformat; do
  if ! command -v $t >/dev/null && [ ! -x /usr/sbin/$t ] && [ ! -x /sbin/$t ]; then
    echo "bench: $t is missing (apt-get install dosfstools mtools)" >&2
    exit 1
  fi
done
mkfs_fat=$(command -v mkfs.fat || { [ -x /usr/sbin/mkfs.fat ] && echo /usr/sbin/mkfs.fat; } || echo /sbin/mkfs.fat)
# The small-records file in a FAT32 image of 4 KiB clusters, as a hard disk
# would hold it; the quick run's file is too small for those, so 512 bytes.
small_kb=$(( $(stat -c %s "$work/small.ser") / 1024 ))
if [ $quick = 1 ]; then
  fat32_kb=$(( small_kb + 40000 )); cluster_sectors=1
else
  fat32_kb=$(( small_kb + small_kb / 20 + 4096 )); cluster_sectors=8
  [ $fat32_kb -lt 270000 ] && fat32_kb=270000
fi
"$mkfs_fat" -F 32 -s $cluster_sectors -C "$work/small.img" $fat32_kb >/dev/null
mcopy -i "$work/small.img" "$work/small.ser" ::/SMALL.SER
"$make_ser" floppy-set "$work/vol1.ser" "$work/vol2.ser" >/dev/null
for n in 1 2; do
  mformat -C -f 1440 -i "$work/disk$n.img" ::
  mcopy -i "$work/disk$n.img" "$work/vol$n.ser" ::/DATA.SER
done
echo
echo "-- small records inside a FAT32 image ($(( fat32_kb / 1024 )) MiB, clusters of $(( cluster_sectors * 512 )) bytes)"
result="$("$bench_run" "$rounds" "$warmup" \
  image "@$set_on -n {once:$work/small.img}" \
  plain "@$set_on -n {once:$work/small.ser}")"
echo "$result"
expect "$result" 2 'exit 0, "Finished successfully , file was not modified."'
image_ratio=$(awk '$1 == "plain" { sub(/.*image\/plain = /, ""); print $1 }' <<<"$result")
echo "  inside the image: image/plain $image_ratio by wall time (target 1.2)"
# The same comparison in instructions, which do not move with the machine
# or its load: the benchmark fails on this one.
instructions_of() {  # command...
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null </dev/null |
    sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}
ir_image=$(instructions_of "$set_on" -n "$work/small.img")
ir_plain=$(instructions_of "$set_on" -n "$work/small.ser")
ir_ratio=$(awk -v a="$ir_image" -v b="$ir_plain" 'BEGIN { printf "%.3f", a / b }')
echo "  instructions (callgrind, examination included): image $ir_image, plain $ir_plain," \
  "image/plain $ir_ratio (limit 1.2$([ $quick = 1 ] && echo ', not applied to the quick run'))"
# The quick run's file is too small for the examination of its image's
# whole FAT to drop out: its figure is printed only.
if [ $quick = 0 ] && awk -v x="$ir_ratio" 'BEGIN { exit !(x > 1.2) }'; then
  failures+=("instructions inside the image $ir_ratio times the plain file's, above 1.2")
fi
echo
echo "-- a set of two 1.44 MB floppies: images against plain files"
result="$("$bench_run" "$rounds" "$warmup" \
  floppy-images "@$set_on -n {once:$work/disk1.img} {once:$work/disk2.img}" \
  floppy-files "@$set_on -n {once:$work/vol1.ser} {once:$work/vol2.ser}")"
echo "$result"
expect "$result" 2 'exit 0, "Finished successfully , file was not modified."'

echo
echo "-- the examination of hostile images (bench/examination.sh)"
if ! "$root/bench/examination.sh" "$set_on" "$build/on/bench/make_image" "$make_ser" 20; then
  failures+=("the examination of a hostile image above 20 M instructions (the line above)")
fi

echo "-- the walk inside containers: instructions against the raw image (callgrind)"
# A 1.44 MB floppy holding 2,000 small records, and one holding 20,000: the
# difference between their runs is the walk over 18,000 records, with the
# start-up and the container's opening (which both pay alike) left out.
if command -v dsktrans >/dev/null && command -v qemu-img >/dev/null; then
  for n in 2000 20000; do
    "$make_ser" small "$work/walk$n.ser" $n >/dev/null
    mformat -C -f 1440 -i "$work/walk$n.img" ::
    mcopy -i "$work/walk$n.img" "$work/walk$n.ser" ::/DATA.SER
    dsktrans -itype raw -otype imd "$work/walk$n.img" "$work/walk$n.imd" >/dev/null 2>&1
    qemu-img convert -f raw -O vpc -o subformat=dynamic "$work/walk$n.img" "$work/walk$n.vhd"
  done
  walk_of() {  # extension
    echo $(( $(instructions_of "$set_on" -n "$work/walk20000.$1") - $(instructions_of "$set_on" -n "$work/walk2000.$1") ))
  }
  ir_raw=$(walk_of img)
  for kind in imd vhd; do
    ir_kind=$(walk_of $kind)
    kind_ratio=$(awk -v a="$ir_kind" -v b="$ir_raw" 'BEGIN { printf "%.3f", a / b }')
    echo "  $kind: walk $ir_kind, raw image $ir_raw, $kind/raw $kind_ratio (limit 1.2)"
    if awk -v x="$kind_ratio" 'BEGIN { exit !(x > 1.2) }'; then
      failures+=("instructions of the walk inside a $kind container $kind_ratio times the raw image's, above 1.2")
    fi
  done
  echo "  whole runs over the two floppies above (opening included): raw $(instructions_of "$set_on" -n "$work/disk1.img" "$work/disk2.img")," \
    "imd $(for n in 1 2; do dsktrans -itype raw -otype imd "$work/disk$n.img" "$work/disk$n.imd" >/dev/null 2>&1; done
           instructions_of "$set_on" -n "$work/disk1.imd" "$work/disk2.imd")"
else
  echo "  dsktrans or qemu-img is missing (apt-get install libdsk-utils qemu-utils): not measured"
fi
echo
echo "-- $defects repairs in the small-records file (each written back and flushed with fdatasync)"
# Once, untimed: every defect is repaired, and both builds write the same bytes.
cp "$work/repairs.ser" "$work/check-on.ser"
cp "$work/repairs.ser" "$work/check-off.ser"
fixed=$("$on" "$work/check-on.ser" | grep -c "Successfully fixed-up" || true)
"$off" "$work/check-off.ser" >/dev/null || true
if [ "$fixed" != "$defects" ] || ! cmp -s "$work/check-on.ser" "$work/check-off.ser"; then
  echo "bench: $fixed repairs of $defects, or the two builds wrote different bytes" >&2
  exit 1
fi
rm "$work/check-on.ser" "$work/check-off.ser"
echo "  checked: $fixed repairs, the same bytes written by both builds"
result="$("$bench_run" "$rounds" "$warmup" \
  repairs "@$on {fresh:$work/repairs.ser}" \
  no-repairs "@$on {fresh:$work/small.ser}" \
  repairs-off "@$off {fresh:$work/repairs.ser}")"
echo "$result"
expect "$result" 2 'exit 1, "Finished successfully , file was modified."'
expect "$result" 1 'exit 0, "Finished successfully , file was not modified."'
echo "$result" | awk -v n=$defects '
  $1 == "repairs" { r = $2 } $1 == "no-repairs" { c = $2 }
  END { printf "  cost per repair (window on, median with repairs - without) / %d: %.3f ms\n", n, (r - c) / n }'

echo
echo "-- the undo journal: plomek-set on the same $defects repairs, with --undo and without"
result="$("$bench_run" "$rounds" "$warmup" \
  undo "@$set_on --undo {new:$work/repairs.undo} {fresh:$work/repairs.ser}" \
  no-undo "@$set_on {fresh:$work/repairs.ser}")"
echo "$result"
expect "$result" 2 'exit 1, "Finished successfully , file was modified."'
echo "$result" | awk -v n=$defects '
  $1 == "undo" { u = $2 } $1 == "no-undo" { p = $2 }
  END { printf "  cost of the journal per repair (median with --undo - without) / %d: %.3f ms\n", n, (u - p) / n }'

if [ "${HYPERFINE:-0}" = 1 ] && command -v hyperfine >/dev/null; then
  echo
  echo "-- cross-check with hyperfine (small records; plomek never writes this file)"
  hyperfine -N -w "$warmup" -r "$rounds" "$on $work/small.ser" "$cat_bin $work/small.ser"
fi

echo
echo "-- instructions a record on small records (callgrind)"
if ! "$root/bench/instructions.sh" "$on" "$make_ser" 200; then
  failures+=("instructions a record above 200 (the line above)")
fi

if [ ${#failures[@]} -gt 0 ]; then
  echo
  for f in "${failures[@]}"; do
    echo "BENCHMARK FAILED: $f"
  done
  exit 1
fi
