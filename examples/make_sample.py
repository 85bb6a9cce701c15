#!/usr/bin/env python3
"""Writes sample.ser: one volume, three objects, some items with damaged tags.

Run from this folder to make the file anew; the tool never needs this script.
"""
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
