#!/usr/bin/env python3
"""Fixture streams for the XZ wrapper tests, made with the real xz tool:
make_streams.py OUTDIR."""
import os
import random
import subprocess
import sys

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
rng = random.Random(11)
# Looks like code: repeated words with some noise, so the ARM filter and
# LZMA2 both have work to do; larger than one LZMA2 chunk.
data = b"".join(rng.choice([b"\x00\x00\xa0\xe3", b"\x04\xe0\x2d\xe5", bytes(rng.getrandbits(8) for _ in range(4))])
                for _ in range(60000))


def xz(*args):
    return subprocess.run(["xz", "--format=xz", "--stdout", *args], input=data, stdout=subprocess.PIPE,
                          check=True).stdout


good = xz("--check=crc32", "--arm", "--lzma2=preset=9e")
damaged = bytearray(good)
damaged[len(good) // 2] ^= 0x20
streams = {
    "original.bin": data,
    "good.xz": good,
    "damaged.xz": bytes(damaged),
    "truncated.xz": good[:len(good) - 40],
    "not_xz.xz": b"\xfd7zXY\x00" + good[6:],
    "crc64.xz": xz("--check=crc64", "--arm", "--lzma2=preset=6"),
    "x86_filter.xz": xz("--check=crc32", "--x86", "--lzma2=preset=6"),
    "no_check.xz": xz("--check=none", "--lzma2=preset=6"),
}
for name, blob in streams.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(blob)
