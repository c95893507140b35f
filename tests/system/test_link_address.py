"""The image started at its link address 0 (load offset 0) on an ARMv5
core, with a devicetree that puts the kernel far above it: no move, the
address table stays exactly as stored, and every unpacked byte arrives.
RAM behind the image is filled with junk first, so a BSS that was not
cleared (here, and in a relocated copy) would wreck the boot heap. Started
at 0 with the kernel just above it, the caches wait for the move."""
import os
import re
import struct
import subprocess
import sys
import tempfile

import pytest

import harness

sys.path.insert(0, harness.ROOT)
from tools.orvek_cli import build as orvek_build  # noqa: E402
from tools.orvek_cli import inspect as orvek_inspect  # noqa: E402

OUT = os.path.join(harness.BUILD, "test-link-address")
DTB = 0x03000000
LOADER = 0x04000000
KERNEL_DEST = 0x02008000  # usable range start + 0x8000
TREE = """/dts-v1/;
/ {
	#address-cells = <1>; #size-cells = <1>;
	chosen { orvek,usable-memory-range = <0x02000000 0x06000000>; };
	memory@0 { device_type = "memory"; reg = <0x0 0x08000000>; };
	pl011@101f1000 { compatible = "arm,pl011", "arm,primecell"; reg = <0x101f1000 0x1000>; };
};
"""
STATE = {}


def _build():
    state = {}
    os.makedirs(OUT, exist_ok=True)
    dts = os.path.join(OUT, "tree.dts")
    with open(dts, "w") as f:
        f.write(TREE)
    subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", os.path.join(OUT, "tree.dtb"), dts], check=True)
    for name, tree in (("loader", DTB), ("loader_notree", 0)):
        elf = os.path.join(OUT, f"{name}.elf")
        subprocess.run(["arm-none-eabi-gcc", "-nostdlib", f"-Wl,-Ttext={LOADER:#x}", "-Wl,--build-id=none",
                        f"-DDTB={tree:#x}", os.path.join(os.path.dirname(__file__), "link_address_loader.S"),
                        "-o", elf], check=True)
        subprocess.run(["arm-none-eabi-objcopy", "-O", "binary", elf, os.path.join(OUT, f"{name}.bin")],
                       check=True)
    payload = os.path.join(OUT, "payload.bin")
    with open(payload, "wb") as f:
        f.write(bytes((i * 7 + (i >> 9)) & 0xff for i in range(300000)))
    state["payload"] = payload
    state["image"] = orvek_build.build_image(payload, os.path.join(OUT, "orvek.img"))
    with open(os.path.join(OUT, "junk.bin"), "wb") as f:
        f.write(b"\xff" * JUNK_SIZE)
    return state


@pytest.fixture(scope="module", autouse=True)
def prepare():
    STATE.update(harness.once_per_run(__name__, _build))


JUNK_SIZE = 0x200000


def _gdb(qemu, script):
    return harness.run_gdb(["set pagination off", "set confirm off", f"target remote | {qemu} -gdb stdio -S"]
                           + script).stdout


def _run_to_kernel(devices, kernel, inspect):
    """Boot versatilepb/arm926 with these QEMU arguments, stop at the kernel's
    first instruction, run the gdb lines `inspect` there, and check that every
    unpacked byte equals the payload. Returns gdb's output."""
    with open(STATE["payload"], "rb") as f:
        payload = f.read()
    with tempfile.TemporaryDirectory() as tmp:
        dump = os.path.join(tmp, "kernel.bin")
        qemu = ("qemu-system-arm -M versatilepb -cpu arm926 -nic none -display none -monitor none -serial null "
                + devices)
        out = _gdb(qemu, [f"hbreak *{kernel:#x}", "continue", *inspect,
                          f"dump binary memory {dump} {kernel:#x} {kernel + len(payload):#x}", "kill"])
        with open(dump, "rb") as f:
            assert f.read() == payload, "unpacked kernel differs from the payload"
    return out


def test_started_at_link_address_zero():
    image = STATE["image"]
    fields, errors = orvek_inspect.inspect_image(image)
    assert not errors, errors
    table = fields["address_table"]
    out = _run_to_kernel(
        f"-device loader,file={image},addr=0,force-raw=on "
        f"-device loader,file={os.path.join(OUT, 'junk.bin')},addr={fields['image_end']:#x},force-raw=on "
        f"-device loader,file={os.path.join(OUT, 'tree.dtb')},addr={DTB:#x},force-raw=on "
        f"-device loader,file={os.path.join(OUT, 'loader.bin')},addr={LOADER:#x},force-raw=on "
        f"-device loader,addr={LOADER:#x},cpu-num=0",
        KERNEL_DEST, ['printf "pc=%x r0=%x r1=%x r2=%x\\n", $pc, $r0, $r1, $r2',
                      f"x/10xw {fields['BaseOfData']:#x}"])
    m = re.search(r"pc=(\w+) r0=(\w+) r1=(\w+) r2=(\w+)", out)
    assert m, out
    assert [int(v, 16) for v in m.groups()] == [KERNEL_DEST, 0, 0, DTB], out
    words = [int(w, 16) for w in re.findall(r"0x([0-9a-f]{8})", "\n".join(
        line.split(":", 1)[1] for line in out.splitlines() if re.match(r"^0x[0-9a-f]+:", line)))]
    assert words == table, f"address table changed: {[hex(w) for w in words]}"


def test_relocated_copy_clears_its_bss():
    # QEMU's loader puts the image at 0x10000 with a tag list at 0x100: RAM
    # start 0, kernel at 0x8000 over the image, so the image moves above the
    # kernel, into the junk.
    image = STATE["image"]
    junk_at = 0x10000 + os.path.getsize(image)
    out = _run_to_kernel(
        f"-kernel {image} -device loader,file={os.path.join(OUT, 'junk.bin')},addr={junk_at:#x},force-raw=on",
        0x8000, ['printf "pc=%x r1=%x r2=%x\\n", $pc, $r1, $r2'])
    assert "pc=8000 r1=183 r2=100" in out, out


def test_kernel_just_above_the_code_defers_the_caches_and_moves():
    # Started at 0 with no devicetree: RAM start 0, kernel at 0x8000, just
    # above the running code. The caches wait until after the move and the
    # BSS clear; their page table then lies in the 16 KiB below the kernel.
    image = STATE["image"]
    fields, _ = orvek_inspect.inspect_image(image)
    out = _run_to_kernel(
        f"-device loader,file={image},addr=0,force-raw=on "
        f"-device loader,file={os.path.join(OUT, 'junk.bin')},addr={fields['image_end']:#x},force-raw=on "
        f"-device loader,file={os.path.join(OUT, 'loader_notree.bin')},addr={LOADER:#x},force-raw=on "
        f"-device loader,addr={LOADER:#x},cpu-num=0",
        0x8000, ['printf "pc=%x r2=%x\\n", $pc, $r2', "x/2xw 0x4000"])
    assert "pc=8000 r2=0" in out, out
    m = re.search(r"^0x4000:\s+0x([0-9a-f]{8})\s+0x([0-9a-f]{8})", out, re.M)
    assert m, out
    first, second = (int(v, 16) for v in m.groups())
    assert first & 3 == 2 and second & 3 == 2 and second >> 20 == 1, f"no section table: {out}"
