#!/usr/bin/env bash
# Writes images/disk1.img and images/disk2.img: the two-volume set of set/
# as two 160 KB floppy images, each DATA.SER beside a note that is not the
# serial file, the way a floppy imager or dd would have kept the disks.
#
# Needs mtools (apt-get install mtools). Run from this folder to make the
# images anew, byte for byte as committed; the tools and the README's
# example use the committed ones.
set -euo pipefail
cd "$(dirname "$0")"
# mtools writes times in local time.
export TZ=UTC
# The copied files' dates come from the sources; fixed ones keep the images
# the same from one run to the next.
touch -d '2027-03-14 09:26:00' set/disk1/DATA.SER set/disk2/DATA.SER
# The volume label's entry takes the time mformat runs at (or, in some
# mtools versions, SOURCE_DATE_EPOCH): it is set afterwards, the same for
# every version, to the time the committed images were made.
label_year=2026 label_month=12 label_day=12 label_hour=23 label_minute=23 label_second=30

# The 16-bit value v as two bytes, low first, for printf.
le16() { printf '\\%03o\\%03o' $(($1 & 255)) $(($1 >> 8)); }
# The unsigned 16-bit value at byte offset $2 of file $1.
u16_at() { od -An -tu2 -j "$2" -N2 "$1" | tr -d ' '; }
u8_at() { od -An -tu1 -j "$2" -N1 "$1" | tr -d ' '; }

# Sets the creation, access and write times of the first root directory
# entry (the label, which mformat writes first) of the FAT12 image $1.
set_label_time() {
  local img=$1 sector reserved fats per_fat root time date
  sector=$(u16_at "$img" 11)
  reserved=$(u16_at "$img" 14)
  fats=$(u8_at "$img" 16)
  per_fat=$(u16_at "$img" 22)
  root=$(((reserved + fats * per_fat) * sector))
  time=$(((label_hour << 11) | (label_minute << 5) | (label_second / 2)))
  date=$((((label_year - 1980) << 9) | (label_month << 5) | label_day))
  # Created (time, date), last read (date), written (time, date).
  printf "$(le16 $time)$(le16 $date)$(le16 $date)" | dd of="$img" bs=1 seek=$((root + 14)) conv=notrunc status=none
  printf "$(le16 $time)$(le16 $date)" | dd of="$img" bs=1 seek=$((root + 22)) conv=notrunc status=none
}

notes=$(mktemp)
trap 'rm -f "$notes"' EXIT
for n in 1 2; do
  img=images/disk$n.img
  rm -f "$img"
  mformat -C -f 160 -v "LEDGERS $n" -N "2027000$n" -i "$img" ::
  set_label_time "$img"
  printf 'Ledgers 2027, disk %s of 2.\r\n' "$n" >"$notes"
  touch -d '2027-03-14 09:25:00' "$notes"
  mcopy -m -i "$img" "$notes" ::/README.TXT
  mcopy -m -i "$img" "set/disk$n/DATA.SER" ::/DATA.SER
done
# The same disks as ImageDisk files, as a floppy archive keeps them (needs
# dsktrans, from libdsk-utils). Its header line carries the time it runs:
# the line is put back to the one of the committed files.
imd_header='IMD LibDsk 1.5.9: 13/12/2026 07:52:58'
for n in 1 2; do
  imd=images/disk$n.imd
  rm -f "$imd"
  dsktrans -itype raw -otype imd -comment "Ledgers 2027, disk $n of 2" "images/disk$n.img" "$imd.new" >/dev/null
  header_end=$(grep -abo $'\r' "$imd.new" | head -1 | cut -d: -f1)
  { printf '%s' "$imd_header"; tail -c +$((header_end + 1)) "$imd.new"; } >"$imd"
  rm -f "$imd.new"
done
