#!/usr/bin/env python3
"""Seed corpora for the fuzz targets, made from the project's own test
trees (compiled with dtc) and streams: make_seeds.py ROOT OUTDIR DTC.
One directory per target under OUTDIR."""
import glob
import os
import shutil
import struct
import subprocess
import sys

import fdt_bytes as f

root, out, dtc = sys.argv[1:4]
if os.path.isdir(out):
    shutil.rmtree(out)


def write(target, name, data):
    os.makedirs(os.path.join(out, target), exist_ok=True)
    with open(os.path.join(out, target, name), "wb") as fh:
        fh.write(data)


def compile_dts(text):
    return subprocess.run([dtc, "-q", "-I", "dts", "-O", "dtb", "-o", "-", "-"], input=text.encode(),
                          stdout=subprocess.PIPE, check=True).stdout


# ---- devicetrees: the unit tests' trees, and a few of our own ----
trees = {}
for dts in sorted(glob.glob(os.path.join(root, "tests", "unit", "*", "trees", "*.dts"))):
    area = os.path.basename(os.path.dirname(os.path.dirname(dts)))
    name = os.path.splitext(os.path.basename(dts))[0]
    with open(dts) as fh:
        trees[f"{area}_{name}"] = compile_dts(fh.read())
trees["board_with_reservations"] = compile_dts("""/dts-v1/;
/memreserve/ 0x80000000 0x1000;
/memreserve/ 0x81000000 0x2000;
/ { #address-cells = <2>; #size-cells = <2>; compatible = "board";
    memory@80000000 { device_type = "memory"; reg = <0 0x80000000 0 0x10000000>; };
    chosen { bootargs = "from firmware"; stdout-path = "/pl011"; orvek,uefi-mmap-start = <7>; };
    soc { reg = <0x9000000>; }; };
""")
t, s = f.memory_tree()
trees["hand_laid"] = f.blob(t, s)
for name, data in trees.items():
    write("memory_start", name, data)
    write("devicetree", name, data)

# ---- command lines: a capacity byte, then UTF-16LE load options ----
lines = [
    "", "quiet", "console=ttyAMA0 root=/dev/vda quiet efi=debug", "efi=nochunk,novamap efi=disable_early_pci_dma",
    "noinitrd -- quiet", "--=1 quiet", 'a="x y" "b=c d" "quoted', "video=efifb:mode=2 video=efifb:1024x768-32",
    "root=/dev/sda1\nquiet", "caf\u00e9 \u20ac \U0001f600 \ud800x", "1-3,5", "0x10,010,-4", "4k 1G 12x",
    "x" * 1100, "a " * 520,
]
for i, line in enumerate(lines):
    units = line.encode("utf-16-le", "surrogatepass")
    write("cmdline", f"line{i:02}", bytes([i % 16]) + units + b"\0\0")

# ---- graphics option texts ----
for i, text in enumerate(["mode=2", "mode=0x10,list", "1024x768", "800x600-rgb", "1920x1080-bgr,auto",
                          "640x480-32", "auto", "list", "x,mode=,1x", ""]):
    write("graphics_option", f"text{i:02}", text.encode())

# ---- formats: a size byte, the format and its NUL, then argument bytes ----
formats = ["%d %i %u %x %X %o", "%-8.3d|%+05i|% x|%#o|%#X", "%hhd %hu %ld %lld %llx", "%*.*d %-*s",
           "%s %.3s %10s", "%ls %.4ls %lc", "%c%c%%", "%p %5p", "%q after", "%08.3x %.0d %#.0o", "plain"]
for i, fmt in enumerate(formats):
    write("vsnprintf", f"format{i:02}", bytes([17 + i * 5]) + fmt.encode() + b"\0" + bytes(range(1, 97)))

# ---- TPM logs: flags, log length, last-entry offset, log, final events ----
SHA1, SHA256 = 0x0004, 0x000b
banks = [(SHA1, 20), (SHA256, 32)]


def spec_id(algs):
    data = b"Spec ID Event03\0" + struct.pack("<IBBBBI", 0, 0, 2, 0, 2, len(algs))
    data += b"".join(struct.pack("<HH", a, n) for a, n in algs) + b"\0"
    return struct.pack("<II", 0, 3) + b"\0" * 20 + struct.pack("<I", len(data)) + data


def event2(pcr, kind, algs, size):
    e = struct.pack("<III", pcr, kind, len(algs)) + b"".join(struct.pack("<H", a) + b"\xd0" * n for a, n in algs)
    return e + struct.pack("<I", size) + b"\xee" * size


def event1(pcr, size):
    return struct.pack("<II", pcr, 13) + b"\x51" * 20 + struct.pack("<I", size) + b"\x61" * size


def tpm(flags, log, last_at, table=b""):
    return struct.pack("<BHH", flags, len(log), last_at) + log + table


head = spec_id(banks)
log = head + event2(0, 8, banks, 5) + event2(1, 5, banks, 9)
last = len(head) + len(event2(0, 8, banks, 5))
fin = struct.pack("<QQ", 1, 3) + event2(1, 5, banks, 0) + event2(2, 5, banks, 20) + event2(3, 5, banks, 7)
write("tpm_log", "agile_with_final", tpm(0b111, log, last, fin))
write("tpm_log", "agile_no_table", tpm(0b011, log, last))
write("tpm_log", "tcg12_only", tpm(0b110, event1(0, 5) + event1(1, 3), 37))
write("tpm_log", "unsigned_header", tpm(0b101, spec_id(banks)[:32] + b"Spec ID Event02\0" + head[48:], 0, fin))
write("tpm_log", "one_bank", tpm(0b101, spec_id([(SHA256, 32)]), 0,
                                 struct.pack("<QQ", 1, 2) + event2(0, 1, [(SHA256, 32)], 4) + b"\0" * 16))

# ---- XZ streams: the unit tests' streams and a few short ones ----
subprocess.run([sys.executable, os.path.join(root, "tests", "unit", "decompress", "make_streams.py"),
                os.path.join(out, "xz")], check=True)
os.remove(os.path.join(out, "xz", "original.bin"))
small = b"".join(b"\x00\x00\xa0\xe3\x04\xe0\x2d\xe5" + bytes([i]) for i in range(200))
for name, args in {"small_arm": ["--check=crc32", "--arm", "--lzma2=preset=6"],
                   "small_none": ["--check=none", "--lzma2=preset=0"],
                   "small_sha256": ["--check=sha256", "--lzma2=preset=1"],
                   "empty": ["--check=crc32"]}.items():
    data = b"" if name == "empty" else small
    write("xz", name, subprocess.run(["xz", "--format=xz", "--stdout", *args], input=data,
                                     stdout=subprocess.PIPE, check=True).stdout)
