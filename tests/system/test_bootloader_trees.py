"""Devicetrees a boot loader hands over, read by the RAM-start discovery:
a tree at a 4- but not 8-aligned address is read like an aligned one, and
malformed trees whose header passes are refused (the guess stands) without
a fault. A small loader puts the tree where the test says and passes it in
r2; the kernel's entry address shows which RAM start was taken."""
import os
import subprocess

import pytest

import harness

IMAGE_ADDR = 0x41000000  # guess: 0x40000000
GUESS_DEST = 0x40008000
RANGE_DEST = 0x42008000  # the usable range's start + 0x8000


@pytest.fixture(scope="module", autouse=True)
def prepare():
    harness.image("demo")


def _virt_tree(tmp, memory):
    """QEMU's own virt tree with /chosen "orvek,usable-memory-range"
    <0 0x42000000 0 0x10000000>."""
    dts = subprocess.run(["dtc", "-q", "-I", "dtb", "-O", "dts", harness.dump_dtb(tmp, memory=memory)],
                         check=True, stdout=subprocess.PIPE, text=True).stdout
    dts = dts.replace("chosen {", "chosen {\n\t\torvek,usable-memory-range = <0x0 0x42000000 0x0 0x10000000>;", 1)
    src = os.path.join(tmp, "range.dts")
    with open(src, "w") as f:
        f.write(dts)
    out = os.path.join(tmp, "range.dtb")
    subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", out, src], check=True)
    with open(out, "rb") as f:
        return f.read()


def _boot(tmp, tree, tree_addr, memory, align_check=False, name="tree.dtb"):
    path = os.path.join(tmp, name)
    with open(path, "wb") as f:
        f.write(tree)
    defines = {"IMAGE_ADDR": IMAGE_ADDR, "TREE_ADDR": tree_addr}
    if align_check:
        defines["ALIGN_CHECK"] = 1
    ldr = harness.loader("given_tree", defines=defines)
    return harness.boot_kernel(ldr, loads=[(harness.image("demo"), IMAGE_ADDR), (path, tree_addr)],
                               memory=memory, timeout=20)


@pytest.mark.parametrize("addr", [0x4C000000, 0x4C000004], ids=["eight_aligned", "four_aligned"])
def test_tree_gives_the_usable_range(addr):
    # QEMU's own tree sits at RAM + 128 MiB; ours goes 64 MiB above it.
    with harness.workdir() as tmp:
        r = _boot(tmp, _virt_tree(tmp, 1024), addr, 1024)
        harness.check_kernel_entry(r, r1=0xFFFFFFFF, r2=addr, mode="svc", pc=RANGE_DEST, boot_data="fdt")


# Alignment checking is on, so an unaligned word load would stop the boot.
# The same tree with its blocks moved but aligned is still read.
@pytest.mark.parametrize("layout, dest", [("moved", RANGE_DEST), ("rsv_unterminated", GUESS_DEST),
                                          ("rsv_odd", GUESS_DEST), ("struct_off4", GUESS_DEST)])
def test_malformed_blocks_keep_the_guess_without_a_fault(layout, dest):
    with harness.workdir() as tmp:
        tree = _virt_tree(tmp, 1024)
        r = _boot(tmp, harness.relayout_dtb(tree, layout), 0x4C000000, 1024, align_check=True)
        assert r.report.int("pc") == dest, (layout, r.describe())
        assert r.report.get("checksum") == "ok", (layout, r.describe())


def test_device_type_at_the_end_of_ram_is_not_read_past():
    # A tree whose structure block ends inside the root's "device_type",
    # "memo" with no NUL, placed so that its last byte is the last of RAM:
    # a comparison with "memory" would read beyond RAM and abort. (A NOP
    # makes it a multiple of 8 bytes long, so it also starts 8-aligned.)
    name = b"device_type\0"
    strings = name + bytes(-len(name) % 4)
    body = b"".join(w.to_bytes(4, "big") for w in (1, 0, 4, 3, 4, 0)) + b"memo"
    struct_at = 40 + 16 + len(strings)
    total = struct_at + len(body)
    header = b"".join(w.to_bytes(4, "big") for w in (0xD00DFEED, total, struct_at, 56, 40, 17, 16, 0,
                                                       len(name), len(body)))
    tree = header + bytes(16) + strings + body
    assert len(tree) % 8 == 0
    with harness.workdir() as tmp:
        r = _boot(tmp, tree, 0x48000000 - len(tree), 128)
        assert r.report.int("pc") == GUESS_DEST, r.describe()
        assert r.report.get("checksum") == "ok", r.describe()
