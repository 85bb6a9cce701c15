#!/usr/bin/env bash
# Writes images/disk1.img and images/disk2.img: the two-volume set of set/
# as two 160 KB floppy images, each DATA.SER beside a note that is not the
# serial file, the way a floppy imager or dd would have kept the disks.
#
# Needs mtools (apt-get install mtools). Run from this folder to make the
# images anew; the tools and the README's example use the committed ones.
set -euo pipefail
cd "$(dirname "$0")"
# The copied files' dates come from the sources; fixed ones keep the images
# the same from one run to the next.
touch -d '2027-03-14 09:26:00' set/disk1/DATA.SER set/disk2/DATA.SER
notes=$(mktemp)
trap 'rm -f "$notes"' EXIT
for n in 1 2; do
  img=images/disk$n.img
  rm -f "$img"
  mformat -C -f 160 -v "LEDGERS $n" -N "2027000$n" -i "$img" ::
  printf 'Ledgers 2027, disk %s of 2.\r\n' "$n" >"$notes"
  touch -d '2027-03-14 09:25:00' "$notes"
  mcopy -m -i "$img" "$notes" ::/README.TXT
  mcopy -m -i "$img" "set/disk$n/DATA.SER" ::/DATA.SER
done
# The same disks as ImageDisk files, as a floppy archive keeps them (needs
# dsktrans, from libdsk-utils; its header line carries the day it was run).
for n in 1 2; do
  rm -f "images/disk$n.imd"
  dsktrans -itype raw -otype imd -comment "Ledgers 2027, disk $n of 2" "images/disk$n.img" "images/disk$n.imd" >/dev/null
done
