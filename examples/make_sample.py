#!/usr/bin/env python3
"""Writes sample.ser: one volume, three objects, some items with damaged tags;
and set/: a file of two volumes, each in the folder of its disk.

Run from this folder to make the file anew; the tool never needs this script.
"""
import os
import struct

PAD = b"\xee"


def record(rtype, body):
    rec = struct.pack("<HH", rtype, len(body) + 4) + body
    return rec + (PAD if len(rec) % 2 else b"")


def volume_header(volume, objects, continued=0):
    body = struct.pack("<HH6sHHH", 0xFACE, 0xD011, b"SAMPLE", objects, volume, continued)
    return record(1, body + b"\x00" * 4)


def obj(items, flags=0, label=b"object"):
    return record(2, label.ljust(14, b"\x00") + struct.pack("<HH", items, flags) + b"\x00\x00")


def item(tag, name, data):
    body = struct.pack("<I", len(data)) + b"\x00" * 4
    body += (tag + b"\x00").ljust(6, b"\x00")[: max(6, len(tag) + 1)]
    body += name + b"\x00"
    out = record(7, body) + data
    return out + (PAD if len(out) % 2 else b"")


parts = [volume_header(1, 3)]
parts.append(obj(2, label=b"invoices"))
parts.append(item(b".hdr", b"header", b"2026 ledger\n"))
parts.append(item(b"LEDGR", b"ledger-2026", b"ledger body, 29 bytes of it\n"))   # damaged, moved
parts.append(obj(3, label=b"notes"))
parts.append(item(b"", b"memo", b"remember the backups\n"))
parts.append(item(b"ab", b"draft", b"x" * 7))                         # damaged, cleared
parts.append(item(b".txt", b"final", b"done\n"))
parts.append(obj(1, label=b"archive"))
parts.append(item(b"OLD", b"archive", bytes(range(64))))              # damaged, cleared

with open("sample.ser", "wb") as f:
    f.write(b"".join(parts))


# set/disk1/DATA.SER and set/disk2/DATA.SER: one file over two volumes, as
# copied from two disks. The ledger item's data is cut by the end of volume 1
# and goes on after volume 2's first object record.
def write_set():
    ledger = b"ledger 2027: " + b"0123456789" * 5 + b"\n"
    disk1 = [volume_header(1, 2, continued=1), obj(2, label=b"ledgers")]
    disk1.append(item(b".hdr", b"header", b"2027 ledger\n"))
    disk1.append(item(b"LEDGR", b"ledger-2027", ledger))              # damaged, moved
    carried = 40
    vol1 = b"".join(disk1)[:-carried]
    disk2 = [volume_header(2, 2), obj(1, label=b"ledgers"), ledger[-carried:]]
    disk2.append(item(b"ab", b"draft", b"x" * 7))                     # damaged, cleared
    disk2.append(obj(1, label=b"notes"))
    disk2.append(item(b"NOTES", b"memo-2027", b"remember the backups\n"))  # damaged, moved
    for number, data in ((1, vol1), (2, b"".join(disk2))):
        os.makedirs(f"set/disk{number}", exist_ok=True)
        with open(f"set/disk{number}/DATA.SER", "wb") as f:
            f.write(data)


write_set()
