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


def _compile(tmp, dts, name):
    src = os.path.join(tmp, name + ".dts")
    with open(src, "w") as f:
        f.write(dts)
    out = os.path.join(tmp, name + ".dtb")
    subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", out, src], check=True)
    with open(out, "rb") as f:
        return f.read()


def _virt_tree(tmp, memory, usable="0x0 0x42000000 0x0 0x10000000"):
    """QEMU's own virt tree with /chosen "orvek,usable-memory-range"
    <usable>."""
    dts = subprocess.run(["dtc", "-q", "-I", "dtb", "-O", "dts", harness.dump_dtb(tmp, memory=memory)],
                         check=True, stdout=subprocess.PIPE, text=True).stdout
    dts = dts.replace("chosen {", f"chosen {{\n\t\torvek,usable-memory-range = <{usable}>;", 1)
    return _compile(tmp, dts, "range")


def _boot(tmp, tree, tree_addr, memory, align_check=False, name="tree.dtb", image_addr=IMAGE_ADDR, loads=()):
    path = os.path.join(tmp, name)
    with open(path, "wb") as f:
        f.write(tree)
    defines = {"IMAGE_ADDR": image_addr, "TREE_ADDR": tree_addr}
    if align_check:
        defines["ALIGN_CHECK"] = 1
    ldr = harness.loader("given_tree", defines=defines)
    return harness.boot_kernel(ldr, loads=[(harness.image("demo"), image_addr), (path, tree_addr), *loads],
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


# RAM up to the last byte below 4 GiB (virt, 3 GiB from 0x40000000).
TOP_RAM = 3072


@pytest.mark.parametrize("given_by", ["qemu_dtb", "loader"])
def test_usable_range_in_the_last_2mib_keeps_the_guess(given_by):
    # The range's start rounds up to no 2 MiB boundary below 4 GiB: in 32
    # bits it would wrap to 0 and the kernel would go to 0x8000.
    with harness.workdir() as tmp:
        tree = _virt_tree(tmp, TOP_RAM, usable="0x0 0xfff00000 0x0 0x100000")
        if given_by == "qemu_dtb":
            path = os.path.join(tmp, "top.dtb")
            with open(path, "wb") as f:
                f.write(tree)
            r = harness.boot_kernel(harness.image("demo"), dtb=path, memory=TOP_RAM, timeout=20)
        else:
            r = _boot(tmp, tree, 0x4C000000, TOP_RAM)
        assert r.report.int("pc") == GUESS_DEST, r.describe()
        assert r.report.get("checksum") == "ok", r.describe()


@pytest.mark.parametrize("image_addr", [0x41000000, 0x81000000], ids=["guess_1gib", "guess_2gib"])
def test_bank_in_the_last_2mib_keeps_the_guess(image_addr):
    # One cell each: a bank at 0xfff00000 is the lowest memory the tree
    # describes, and the guess lies outside it.
    with harness.workdir() as tmp:
        tree = _compile(tmp, """/dts-v1/;
/ {
	#address-cells = <1>; #size-cells = <1>;
	chosen { };
	memory@fff00000 { device_type = "memory"; reg = <0xfff00000 0x100000>; };
};
""", "top_bank")
        r = _boot(tmp, tree, 0x4C000000, TOP_RAM, image_addr=image_addr)
        assert r.report.int("pc") == (image_addr & ~0x07FFFFFF) + 0x8000, r.describe()
        assert r.report.get("checksum") == "ok", r.describe()


def _words(*values):
    return b"".join(v.to_bytes(4, "big") for v in values)


def test_header_shorter_than_the_library_reads_at_the_end_of_ram():
    # A version-2 header of 32 bytes that calls itself the whole tree, its
    # last byte the last of RAM: the devicetree library reads the strings
    # size behind it, past RAM, and would take a data abort.
    tree = _words(0xD00DFEED, 32, 32, 32, 32, 2, 2, 0)
    with harness.workdir() as tmp:
        r = _boot(tmp, tree, 0x48000000 - len(tree), 128)
        assert r.report.int("pc") == GUESS_DEST, r.describe()
        assert r.report.get("checksum") == "ok", r.describe()


def test_tree_that_would_run_past_4gib_keeps_the_guess():
    # The header and half the reservation block end RAM at 4 GiB; read on,
    # the addresses wrap to 0, where the flash holds the rest of a sound
    # tree with memory at 0x50000000. Refused, the guess stands.
    strings = b"#address-cells\0#size-cells\0device_type\0reg\0"
    name = {n: strings.index(n.encode() + b"\0") for n in ("#address-cells", "#size-cells", "device_type", "reg")}

    def prop(n, value):
        return _words(3, len(value), name[n]) + value + bytes(-len(value) % 4)
    struct = (_words(1, 0) + prop("#address-cells", _words(1)) + prop("#size-cells", _words(1))
              + _words(1) + b"memory\0\0" + prop("device_type", b"memory\0")
              + prop("reg", _words(0x50000000, 0x10000000)) + _words(2, 2, 9))
    struct_at = 40 + 16
    strings_at = struct_at + len(struct)
    total = strings_at + len(strings)
    tree = (_words(0xD00DFEED, total, struct_at, strings_at, 40, 17, 16, 0, len(strings), len(struct))
            + bytes(16) + struct + strings)
    in_ram = 48  # up to the middle of the reservation block's terminating entry
    tree_at = 0x1_0000_0000 - in_ram
    loader_at = 0x40200000  # clear of QEMU's own tree at the start of RAM
    with harness.workdir() as tmp:
        files = {"head.bin": tree[:in_ram], "rest.bin": tree[in_ram:], "whole.dtb": tree}
        for n, data in files.items():
            with open(os.path.join(tmp, n), "wb") as f:
                f.write(data)
        image = harness.image("demo")

        def boot(at, parts):
            ldr = harness.loader("given_tree", defines={"IMAGE_ADDR": IMAGE_ADDR, "TREE_ADDR": at})
            loads = [(ldr, loader_at), (image, IMAGE_ADDR)] + [(os.path.join(tmp, n), a) for n, a in parts]
            return harness.boot_loaded(loader_at, loads, memory=TOP_RAM, timeout=20)
        # The same tree whole in RAM is read: its memory is taken.
        r = boot(0x4C000000, [("whole.dtb", 0x4C000000)])
        assert r.report.int("pc") == 0x50008000, r.describe()
        r = boot(tree_at, [("head.bin", tree_at), ("rest.bin", 0)])
        assert r.report.int("pc") == GUESS_DEST, r.describe()
        assert r.report.get("checksum") == "ok", r.describe()


def test_guess_is_the_running_address_rounded_down_to_128mib():
    # 128 MiB above a 256 MiB boundary, as U-Boot at 0x48000000 on RAM from
    # 0x40000000 would be; QEMU's tree covers the guess, so it stands.
    with harness.workdir():
        enter = harness.loader("enter_at", defines={"IMAGE_ADDR": 0x59000000})
        r = harness.boot_kernel(enter, loads=[(harness.image("demo"), 0x59000000)], memory=512, timeout=20)
        harness.check_kernel_entry(r, r1=0xFFFFFFFF, mode="svc", pc=0x58008000, boot_data="fdt")
