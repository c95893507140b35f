"""Payloads the decoder must refuse: the run ends in halt_with_message with
the decoder's own message, the kernel is never entered and nothing prints.
Proved from outside through QEMU's gdbstub: a hardware breakpoint on the
halt reads its message, one on the kernel destination must never hit, and
the PC then keeps coming back to the halt loop."""
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile

import pytest

import harness

sys.path.insert(0, harness.ROOT)
from tools.orvek_cli import build as orvek_build  # noqa: E402
from tools.orvek_cli import inspect as orvek_inspect  # noqa: E402

OUT = os.path.join(harness.BUILD, "test-halt")
LOAD = 0x40010000  # QEMU's -kernel load address on virt
KERNEL = 0x40008000  # RAM start + 0x8000
# A small size word keeps the kernel below the running code: no relocation,
# so the halt lies at its link address + LOAD.
SIZE_WORD = 0x1000

CORRUPT = "XZ-compressed data is corrupt"
OPTIONS = "Input was encoded with settings that are not supported by this XZ decoder"
FORMAT = "Input is not in the XZ format (wrong magic bytes)"


def _payload():
    with open(os.path.join(harness.BUILD, "image", "standin.bin"), "rb") as f:
        return f.read() * 64  # a few blocks' worth of LZMA2 data to damage


def _xz(data, *args):
    return subprocess.run(["xz", "--format=xz", "--stdout", *args], input=data, stdout=subprocess.PIPE,
                          check=True).stdout


def _damaged(stream):
    s = bytearray(stream)
    mid = 12 + 12 + (len(s) - 12 - 12 - 24) // 2  # inside the block's compressed data
    s[mid] ^= 0x55
    return bytes(s)


def _cases():
    data = _payload()
    good = orvek_build.compress(data)
    rng = random.Random(3)
    return {
        "not_xz": (bytes(rng.getrandbits(8) for _ in range(600)), FORMAT),
        "truncated": (good[:len(good) // 2], CORRUPT),
        "damaged_block": (_damaged(good), CORRUPT),
        "crc64_check": (_xz(data, "--check=crc64", "--arm", "--lzma2=preset=6"), OPTIONS),
        "sha256_check": (_xz(data, "--check=sha256", "--lzma2=preset=6"), OPTIONS),
        "x86_filter": (_xz(data, "--check=crc32", "--x86", "--lzma2=preset=6"), OPTIONS),
        "delta_filter": (_xz(data, "--check=crc32", "--delta=dist=4", "--lzma2=preset=6"), OPTIONS),
    }


def _build():
    os.makedirs(OUT, exist_ok=True)
    if not shutil.which("gdb-multiarch"):
        return
    for name, (stream, _) in _cases().items():
        orvek_build.link_stream(stream, SIZE_WORD, os.path.join(OUT, f"{name}.img"))


@pytest.fixture(scope="module", autouse=True)
def prepare():
    harness.once_per_run(__name__, _build)


def _symbol_bounds(elf, name):
    out = subprocess.run(["arm-none-eabi-nm", "-S", elf], stdout=subprocess.PIPE, text=True, check=True).stdout
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 4 and parts[3] == name:
            return int(parts[0], 16), int(parts[1], 16)
    raise AssertionError(f"{name} not in {elf}")


def _halt_loop(elf):
    """Address of the branch-to-itself inside halt_with_message."""
    start, size = _symbol_bounds(elf, "halt_with_message")
    dis = subprocess.run(["arm-none-eabi-objdump", "-d", f"--start-address={start}",
                          f"--stop-address={start + size}", elf], stdout=subprocess.PIPE, text=True).stdout
    for m in re.finditer(r"^\s*([0-9a-f]+):\s+[0-9a-f]{8}\s+b\s+([0-9a-f]+)\b", dis, re.M):
        if m.group(1) == m.group(2):
            return start, int(m.group(1), 16)
    raise AssertionError("no halt loop found")


def _boot_under_gdb(image):
    halt, loop = _halt_loop(image + ".elf")
    with tempfile.TemporaryDirectory() as tmp:
        serial = os.path.join(tmp, "serial.txt")
        qemu = (f"qemu-system-arm -M virt -cpu cortex-a15 -nic none -display none -monitor none "
                f"-serial file:{serial} -kernel {image} -gdb stdio -S")
        script = [
            "set pagination off", "set confirm off",
            f"target remote | {qemu}",
            f"hbreak *{halt + LOAD:#x}", f"hbreak *{KERNEL:#x}",
            "continue",
            'printf "stop1 %x\\n", $pc', 'printf "message %s\\n", (char *)$r0',
            "delete", f"hbreak *{loop + LOAD:#x}",
            "continue", 'printf "stop2 %x\\n", $pc',
            "continue", 'printf "stop3 %x\\n", $pc',
            "kill",
        ]
        res = harness.run_gdb(script)
        with open(serial, errors="replace") as f:
            printed = f.read()
    return res.stdout, printed, halt + LOAD, loop + LOAD


def _check(name, expected):
    if not shutil.which("gdb-multiarch"):
        harness.skip("gdb-multiarch is not installed")
    image = os.path.join(OUT, f"{name}.img")
    fields, errors = orvek_inspect.inspect_image(image)
    # The build's own format check refuses these payloads; that is the point.
    assert fields.get("image_magic") == 0x016f2818
    out, printed, halt, loop = _boot_under_gdb(image)
    stops = dict(re.findall(r"^(stop\d) ([0-9a-f]+)$", out, re.M))
    assert stops.get("stop1") == f"{halt:x}", f"{name}: did not reach the halt\n{out}"
    m = re.search(r"^message (.*)$", out, re.M)
    assert m and m.group(1) == expected, f"{name}: message {m.group(1) if m else None!r}\n{out}"
    assert stops.get("stop2") == stops.get("stop3") == f"{loop:x}", f"{name}: not looping\n{out}"
    assert printed == "", f"{name}: the kernel printed {printed!r}"


def test_not_xz():
    _check("not_xz", FORMAT)


def test_truncated_stream():
    _check("truncated", CORRUPT)


def test_damaged_block():
    _check("damaged_block", CORRUPT)


def test_unsupported_checks():
    _check("crc64_check", OPTIONS)
    _check("sha256_check", OPTIONS)


def test_unsupported_filters():
    _check("x86_filter", OPTIONS)
    _check("delta_filter", OPTIONS)


def test_stream_without_check_is_accepted():
    # The other side of the check refusals: "none" is one of the two checks
    # the decoder takes, and the kernel runs.
    data = _payload()
    image = orvek_build.link_stream(_xz(data, "--check=none", "--arm", "--lzma2=preset=6"), len(data),
                                    os.path.join(OUT, "no_check.img"))
    res = subprocess.run(["qemu-system-arm", "-M", "virt", "-cpu", "cortex-a15", "-nic", "none", "-nographic",
                          "-kernel", image], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=20)
    assert b"orvek stand-in payload" in res.stdout, res.stdout
