#!/usr/bin/env python3
"""Finish a linked demo payload: optional padding, then its size and checksum.

    pack.py IN.bin OUT.bin [--pad-to BYTES]

The padding is a known pattern (each little-endian word holds its own file
offset), so a block that lands in the wrong place changes the checksum.
The size word (offset 8) gets the total length and the checksum word
(offset 12) the CRC32 of every byte with that word read as zero; the
payload recomputes it over its unpacked bytes.
"""
import argparse
import struct
import sys
import zlib

MAGIC = 0x5056524F  # "ORVP"
SIZE_OFFSET, CRC_OFFSET = 8, 12


def pattern(start, end):
    """Pattern bytes for file offsets [start, end); start is word aligned."""
    words = b"".join(struct.pack("<I", off) for off in range(start, end + 3, 4))
    return words[: end - start]


def pack(data, pad_to=0):
    data = bytearray(data)
    if len(data) < 16 or struct.unpack_from("<I", data, 4)[0] != MAGIC:
        raise ValueError("not a linked demo payload (no ORVP magic at offset 4)")
    while len(data) % 4:
        data.append(0)
    if pad_to > len(data):
        data += pattern(len(data), pad_to)
    struct.pack_into("<II", data, SIZE_OFFSET, len(data), 0)
    struct.pack_into("<I", data, CRC_OFFSET, zlib.crc32(bytes(data)) & 0xFFFFFFFF)
    return bytes(data)


def main(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument("input")
    ap.add_argument("output")
    ap.add_argument("--pad-to", type=lambda s: int(s, 0), default=0)
    args = ap.parse_args(argv)
    with open(args.input, "rb") as f:
        data = pack(f.read(), args.pad_to)
    with open(args.output, "wb") as f:
        f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
