"""Image layout: every image the build makes passes `./orvek inspect`, its
fields agree with the linked ELF's symbols, broken fields are caught, and
the compiled code needs no load-time relocation."""
import glob
import os
import random
import struct
import subprocess
import sys

import pytest

import harness

sys.path.insert(0, harness.ROOT)
from tools.orvek_cli import build as orvek_build  # noqa: E402
from tools.orvek_cli import inspect as orvek_inspect  # noqa: E402

OUT = os.path.join(harness.BUILD, "test-layout")
IMAGES = {}


def _build():
    images = {}
    os.makedirs(OUT, exist_ok=True)
    rng = random.Random(7)
    payloads = {
        # An odd length puts the size word at an unaligned offset.
        "odd": bytes(rng.getrandbits(8) for _ in range(4093)),
        # Compressible but large: the image is small, the kernel is not.
        "large": bytes(range(256)) * 8192 + b"\x01\x02\x03",
    }
    images["default"] = orvek_build.build_image(out=os.path.join(OUT, "default.img"))
    for name, data in payloads.items():
        path = os.path.join(OUT, f"{name}.bin")
        with open(path, "wb") as f:
            f.write(data)
        images[name] = orvek_build.build_image(path, os.path.join(OUT, f"{name}.img"))
    return images


@pytest.fixture(scope="module", autouse=True)
def prepare():
    IMAGES.update(harness.once_per_run(__name__, _build))


def _inspect_cli(path):
    return subprocess.run([os.path.join(harness.ROOT, "orvek"), "inspect", path],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def _every_built_image():
    """Ours, and every image the other modules' prepare fixtures built (the
    test asks for them all first). The halt tests' payloads are refused on
    purpose."""
    found = dict(IMAGES)
    for path in glob.glob(os.path.join(harness.BUILD, "*", "*.img")):
        if os.path.basename(os.path.dirname(path)) != "test-halt":
            found.setdefault(os.path.relpath(path, harness.BUILD), path)
    return found


def test_inspect_accepts_every_image(every_module_prepared):
    for name, path in _every_built_image().items():
        res = _inspect_cli(path)
        assert res.returncode == 0 and res.stdout.rstrip().endswith("ok"), f"{name}:\n{res.stdout}"


def test_fields_agree_with_elf_symbols():
    for name, path in IMAGES.items():
        fields, errors = orvek_inspect.inspect_image(path)
        assert not errors, errors
        s = harness.elf_symbols(path + ".elf")
        with open(path, "rb") as f:
            data = f.read()
        word = lambda off: struct.unpack_from("<I", data, off)[0]  # noqa: E731
        assert s["_start"] == 0 and s["startup"] == 0x1000
        assert word(0x20) == 0xea000000 | ((s["startup"] - 0x28) >> 2)
        assert fields["image_end"] == s["__image_end"] == s["__bss_start"] == len(data)
        assert fields["extension_table_offset"] == s["boot_extension_table"]
        assert fields["size_word_offset"] == s["decompressed_size_word"]
        assert fields["payload_offset"] == s["compressed_input_start"]
        assert fields["BaseOfData"] == s["address_table"] == s["__data_start"]
        assert fields["SizeOfCode"] == s["__data_start"] - 0x1000
        # BSS: the decompressor's cells alone; stack and heap follow it.
        assert s["__bss_end"] - s["__bss_start"] == fields["bss_size"] == 0x418
        assert s["__stack_top"] == s["__bss_end"] + 0x1000
        assert s["__boot_heap_end"] == s["__stack_top"] + 0x10000
        # The heap is inside SizeOfImage, aligned up to the section alignment.
        assert fields["SizeOfImage"] == (s["__boot_heap_end"] + 0xfff) & ~0xfff
        assert fields["AddressOfEntryPoint"] == s["uefi_app_start"] != 0
        cells = ["compressed_input_end", "boot_heap_pointer", "compressed_input_start", "boot_heap_count",
                 "crc32_table", "boot_heap_end", "halt_with_message", "output_address_cell",
                 "machine_type_cell", "boot_heap_start"]
        assert fields["address_table"] == [s[c] for c in cells], name
        # startup_constants: five link addresses, then four distances.
        c = s["startup_constants"]
        consts = struct.unpack_from("<9I", data, c)
        assert list(consts[:5]) == [c, s["__bss_start"], s["__bss_end"], s["address_table"],
                                    s["address_table_end"]]
        w6 = c + 20
        assert (w6 + consts[5]) & 0xffffffff == s["__stack_top"]
        assert (w6 + consts[6]) & 0xffffffff == s["__bss_start"]
        assert (s["cache_bound_use"] + 8 + consts[7]) & 0xffffffff == s["__bss_end"] + 0x100000 + 0x4000 - 8
        assert (c + 32 + consts[8]) & 0xffffffff == s["decompressed_size_word"]
        # The kernel-entry code and the hand-over follow the cache code.
        assert s["__cpu_code_start"] <= s["caches_on"] < s["__cpu_code_end"] <= s["kernel_entry_vectors"]
        assert s["kernel_entry_vectors"] % 32 == 0 and s["hyp_stub_vectors"] % 32 == 0


# (what breaks, offset or a callable finding it, new little-endian word or bytes)
BREAKAGES = [
    ("DOS signature", 0x0, 0xe2255a4e),
    ("branch to the start-up", 0x20, 0xea0003f7),
    ("image magic", 0x24, 0x016f2819),
    ("image_end", 0x2c, None),
    ("byte-order marker", 0x30, 0x01020304),
    ("PE machine", 0x44, struct.pack("<H", 0x14c)),
    ("SizeOfImage", 0x90, None),
    ("base relocation directory", 0xb8 + 5 * 8, 0x1000),
    ("second NOP", 0x13c, 0xe1a00000),
    ("header fill", 0x800, 1),
    ("KOSZ tag", lambda f: f["extension_table_offset"] + 4, 0x5a534f4c),
    ("kernel offset", lambda f: f["extension_table_offset"] + 16, 0x10000),
    ("size word", lambda f: f["size_word_offset"], None),
    ("payload byte", lambda f: f["payload_offset"] + 40, None),
    ("address table", lambda f: f["BaseOfData"] + 4 * 6, 0),
]


def test_inspect_rejects_broken_fields():
    with harness.workdir() as tmp:
        _rejects_broken_fields(tmp)


def _rejects_broken_fields(tmp):
    with open(IMAGES["odd"], "rb") as f:
        good = f.read()
    fields, _ = orvek_inspect.inspect_image(IMAGES["odd"])
    for what, where, value in BREAKAGES:
        off = where(fields) if callable(where) else where
        bad = bytearray(good)
        if value is None:
            struct.pack_into("<I", bad, off, struct.unpack_from("<I", bad, off)[0] ^ 0x100)
        elif isinstance(value, bytes):
            bad[off:off + len(value)] = value
        else:
            struct.pack_into("<I", bad, off, value)
        path = os.path.join(tmp, "broken.img" + str(abs(hash(what))))
        with open(path, "wb") as f:
            f.write(bad)
        res = _inspect_cli(path)
        assert res.returncode != 0 and "BAD:" in res.stdout, f"{what} not caught:\n{res.stdout}"
        os.unlink(path)
    for what, data in (("truncated", good[:-0x200]), ("extended", good + bytes(0x200))):
        path = os.path.join(tmp, f"broken-{what}.img")
        with open(path, "wb") as f:
            f.write(data)
        assert _inspect_cli(path).returncode != 0, what
        os.unlink(path)


ALLOWED = {"R_ARM_CALL", "R_ARM_JUMP24", "R_ARM_REL32", "R_ARM_PREL31", "R_ARM_V4BX", "R_ARM_NONE"}
# Assembly that holds link addresses on purpose: header fields, the address
# table and the start-up's link-address constants.
ABSOLUTE_OK = {"head.S.obj", "address_table.S.obj", "startup.S.obj"}


def test_objects_need_no_load_time_relocation():
    objs = glob.glob(os.path.join(harness.BUILD, "image", "CMakeFiles", "orvek_*.dir", "**", "*.obj"),
                     recursive=True)
    assert len(objs) > 10
    bad = []
    for obj in objs:
        out = subprocess.run(["arm-none-eabi-readelf", "-rW", obj], stdout=subprocess.PIPE, text=True).stdout
        section = ""
        for line in out.splitlines():
            if line.startswith("Relocation section"):
                section = line.split("'")[1]
                continue
            parts = line.split()
            if len(parts) < 3 or not parts[2].startswith("R_ARM_") or section.startswith(".rel.debug"):
                continue
            if parts[2] in ALLOWED:
                continue
            if parts[2] == "R_ARM_ABS32" and os.path.basename(obj) in ABSOLUTE_OK:
                continue
            bad.append(f"{os.path.basename(obj)} {section} {parts[2]} {parts[-1]}")
    assert not bad, "relocations that would need patching at load time:\n" + "\n".join(bad[:30])


def test_build_refuses_bad_payloads():
    empty = os.path.join(OUT, "empty.bin")
    open(empty, "wb").close()
    unreadable = os.path.join(OUT, "unreadable.bin")
    with open(unreadable, "wb") as f:
        f.write(b"x")
    os.chmod(unreadable, 0)
    cases = [(os.path.join(OUT, "missing.bin"), "no such file"), (empty, "empty"), (OUT, "is a directory"),
             ("/dev/null", "not a regular file")]
    if os.geteuid() != 0:  # root reads anything
        cases.append((unreadable, "cannot read"))
    for payload, text in cases:
        out = os.path.join(OUT, "refused.img")
        res = subprocess.run([os.path.join(harness.ROOT, "orvek"), "build", "--payload", payload, "--out", out],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        assert res.returncode != 0 and text in res.stdout, res.stdout
        assert not os.path.exists(out)
