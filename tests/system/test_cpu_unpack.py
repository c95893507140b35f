"""Caches and MMU while the payload is unpacked, seen through QEMU's gdbstub:
at the first instruction of decompress_payload the MMU (or the protection
unit), the data cache and the instruction cache are on, whether the caches
went on early or were deferred and whether the image moved itself first;
and the section page table in the 16 KiB below the kernel destination is
the flat map, with its 256 MiB window and the start-up's section and the
next, which hold all the code that runs with the MMU on (with a MiB
boundary swept through that code, an image outside the window still boots
on a core with execute-never). With the image placed to the byte: the
caches wait exactly while the kernel lies between the running code and the
bound past the end of BSS, and the image moves exactly when the unpacked
kernel would reach past the start of the fix-up code. And the range of
every clean, on both roads: the moved copy with the BSS and stack behind
it, the hand-over's own code and the whole devicetree, the unpacked kernel."""
import contextlib
import os
import re
import subprocess

import pytest

import harness

PAD = 1 << 20  # the pad1m demo payload, unpacked
SCTLR_M, SCTLR_C, SCTLR_I = 1 << 0, 1 << 2, 1 << 12


def _layout(name):
    with open(os.path.join(harness.ROOT, "image", "layout.h")) as f:
        return int(re.search(rf"#define {name} (0x[0-9a-fA-F]+|[0-9]+)\b", f.read()).group(1), 0)


@pytest.fixture(scope="module", autouse=True)
def prepare():
    harness.image("pad1m")
    harness.image("demo")
    harness.once_per_run("mib-boundary-tree", _make_boundary_dtb)


def _make_boundary_dtb():
    os.makedirs(harness.TEST_BUILD, exist_ok=True)
    dts = os.path.join(harness.TEST_BUILD, "mib-boundary-tree.dts")
    with open(dts, "w") as f:
        f.write(BOUNDARY_TREE)
    subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", _boundary_dtb(), dts], check=True)
    return _boundary_dtb()


def _syms():
    return harness.elf_symbols(harness.image_elf(harness.image("pad1m")))


def _moved(load, kd, sym):
    """Where `sym` of an image loaded at `load` runs after it moved itself
    above a kernel of PAD bytes at kd."""
    s = _syms()
    src = (load + s["reload_point"]) & ~(_layout("RELOCATION_BLOCK") - 1)
    base = (kd + PAD + _layout("RELOCATION_SLACK")) & ~0xFF
    return load + s[sym] - src + base


def expected_table(kd, start, flags):
    table = (kd - 0x4000) & ~0x3FFF
    ws = table & ~0x3FFFF
    t = []
    for i in range(4096):
        base = i << 20
        t.append(base | 0xC02 | (flags if ws <= base < ws + 0x10000000 else 0x10))
    s = start >> 20
    t[s] = s << 20 | 0xC00 | flags | 4
    if s < 4095:
        t[s + 1] = t[s] + 0x100000
    return t


def _at_unpack(boot_fn, *args, stop, **kw):
    """Boot, stop at `stop`, return (SCTLR, gdb) inside the session."""
    ctx = harness.gdb_boot(boot_fn, *args, **kw)
    g = ctx.__enter__()
    try:
        g.break_at(stop)
        assert g.cont(timeout=20), "did not reach the unpack"
        pc = g.registers().get("pc")
        assert pc == stop, f"stopped at {pc}, not {stop:#x}: {g.last_output}"
        out = g.cmd("p/x $SCTLR")
        m = re.search(r"= (0x[0-9a-f]+)", out)
        assert m, "no SCTLR from the gdbstub: " + out
        return int(m.group(1), 16), g, ctx
    except BaseException:
        ctx.__exit__(None, None, None)
        raise


def _check_on(sctlr, want):
    assert sctlr & want == want, f"SCTLR={sctlr:#x} while unpacking, want bits {want:#x} on"


def _check_table(g, kd, start, flags):
    got = g.read_words(kd - 0x4000, 4096)
    want = expected_table(kd, start, flags)
    bad = [f"{i:#05x}: {got[i]:#010x} want {want[i]:#010x}" for i in range(4096) if got[i] != want[i]]
    assert not bad, "page table differs:\n" + "\n".join(bad[:8])


def test_early_in_place():
    # U-Boot puts the image 64 MiB above a 128 MiB boundary inside RAM; the
    # guess of the start of RAM (that boundary) lies inside memory and
    # stands, and the kernel ends below the image: no move, caches on at once.
    load, kd = 0x64000000, 0x60008000
    img = harness.image("pad1m")
    sctlr, g, ctx = _at_unpack(harness.boot_uboot, img, load_addr=load, memory=1024,
                               stop=load + _syms()["decompress_payload"])
    try:
        _check_on(sctlr, SCTLR_M | SCTLR_C | SCTLR_I)
        _check_table(g, kd, load + _syms()["startup"], 0x0E)
    finally:
        ctx.__exit__(None, None, None)


def test_deferred_then_moved():
    # The image at the start of RAM, just below the kernel: the page table
    # and the kernel would land on it, so the caches wait until the image
    # has moved above the kernel, and the copy builds the table.
    # QEMU's devicetree blob covers the start of RAM until U-Boot runs, so
    # U-Boot copies the image there itself.
    load, kd, staged = 0x40000000, 0x40008000, 0x42000000
    img = harness.image("pad1m")
    cmd = f"cp.b {staged:#x} {load:#x} {os.path.getsize(img):#x}; bootz {load:#x} - ${{fdtcontroladdr}}"
    sctlr, g, ctx = _at_unpack(harness.boot_uboot, img, load_addr=staged, bootcmd=cmd,
                               stop=_moved(load, kd, "decompress_payload"))
    try:
        _check_on(sctlr, SCTLR_M | SCTLR_C | SCTLR_I)
        _check_table(g, kd, _moved(load, kd, "startup"), 0x0E)
    finally:
        ctx.__exit__(None, None, None)


# QEMU's loader: image at RAM + 0x10000, caches on early, then the move.
# (name, machine, cpu, ram, SCTLR bits on while unpacking)
EARLY_MOVED = [
    ("cortex_a15", "virt", "cortex-a15", 0x40000000, SCTLR_M | SCTLR_C | SCTLR_I),
    ("arm11mpcore", "realview-eb-mpcore", "arm11mpcore", 0, SCTLR_M | SCTLR_C | SCTLR_I | (1 << 5)),
    ("arm926", "versatilepb", "arm926", 0, SCTLR_M | SCTLR_C | SCTLR_I),
    ("sa1100", "versatilepb", "sa1100", 0, SCTLR_M | SCTLR_C | SCTLR_I),
    # QEMU's arm946 keeps SCTLR bit 0 (the protection unit) at 0 whatever
    # is written; the data and instruction caches show.
    ("arm946_protection_unit", "versatilepb", "arm946", 0, SCTLR_C | SCTLR_I),
]


@pytest.mark.parametrize("machine, cpu, ram, bits", [c[1:] for c in EARLY_MOVED], ids=[c[0] for c in EARLY_MOVED])
def test_early_then_moved(machine, cpu, ram, bits):
    load, kd = ram + 0x10000, ram + 0x8000
    sctlr, g, ctx = _at_unpack(harness.boot_kernel, harness.image("pad1m"), machine=machine, cpu=cpu,
                               stop=_moved(load, kd, "decompress_payload"))
    try:
        _check_on(sctlr, bits)
    finally:
        ctx.__exit__(None, None, None)


# Boots that place the image themselves: QEMU's -kernel runs a stub that
# enters the image at `load`, with QEMU's own devicetree plus a usable range
# that starts RAM at KD - 0x8000.
KD = 0x42008000


@contextlib.contextmanager
def _placed(img, load):
    harness.require("fdtput")
    enter = harness.loader("enter_at", defines={"IMAGE_ADDR": load})
    with harness.workdir() as tmp:
        dtb = harness.dump_dtb(tmp)
        subprocess.run(["fdtput", "-t", "x", dtb, "/chosen", "orvek,usable-memory-range",
                        "0", f"{KD - 0x8000:x}", "0", "10000000"], check=True)
        with harness.gdb_boot(harness.boot_kernel, enter, machine="virt", cpu="cortex-a15", dtb=dtb,
                              loads=[(img, load)], timeout=30) as g:
            yield g


def _sctlr(g):
    return int(re.search(r"= (0x[0-9a-f]+)", g.cmd("p/x $SCTLR")).group(1), 16)


def _run_to_end(g):
    g.cmd("delete")
    g.cont(timeout=20)


# The kernel destination above the image, at the bound past the end of BSS
# or 8 bytes short of it: caches on at once at the bound, deferred until
# after the BSS clear below it. The kernel lies far enough above the image
# (and its stack, heap and page table) that the image never moves.
BOUND_DISTANCE = 0x100000 + 0x4000 - 8


@pytest.mark.parametrize("short_by, deferred", [(0, False), (8, True)],
                         ids=["at_the_bound_turns_caches_on_at_once", "8_bytes_below_defers_the_caches"])
def test_kernel_and_the_cache_on_bound(short_by, deferred):
    img = harness.image("demo")
    s = harness.elf_symbols(harness.image_elf(img))
    # Loaded `short_by` bytes higher, the bound lies that far above KD.
    load = KD - BOUND_DISTANCE - s["__bss_end"] + short_by
    with _placed(img, load) as g:
        g.break_at(load + s["reload_point"])
        assert g.cont(timeout=20), "did not reach the reload point"
        assert g.registers()["r4"] == KD | deferred, g.registers()
        sctlr = _sctlr(g)
        assert bool(sctlr & SCTLR_M) != deferred, f"SCTLR={sctlr:#x} at the first pass of the reload point"
        g.cmd("delete")
        g.break_at(load + s["decompress_payload"])
        assert g.cont(timeout=20), "did not reach the unpack"
        _check_on(_sctlr(g), SCTLR_M | SCTLR_C | SCTLR_I)
        _check_table(g, KD, load + s["startup"], 0x0E)
        _run_to_end(g)
    harness.check_kernel_entry(g.result, mode="svc", pc=KD, boot_data="fdt")


# The image above the kernel, whose end reaches exactly the fix-up code or 8
# bytes past it: it stays where it is, or moves above the kernel first. The
# image's own fix-up runs only when it stays; a moved image runs the copy's.
@pytest.mark.parametrize("past_by, moves", [(0, False), (8, True)],
                         ids=["at_it_leaves_the_image_in_place", "past_it_moves_the_image"])
def test_kernel_ending_at_the_fix_up_code(past_by, moves):
    img = harness.image("pad1m")
    s = harness.elf_symbols(harness.image_elf(img))
    load = KD + PAD - s["address_table_fixup"] - past_by
    here = load + s["address_table_fixup"]
    with _placed(img, load) as g:
        g.break_at(here)
        g.break_at(KD)
        assert g.cont(timeout=20), "reached neither the fix-up nor the kernel"
        pc = g.registers()["pc"]
        assert pc == (KD if moves else here), f"stopped at {pc:#x}: fix-up here {here:#x}, kernel {KD:#x}"
        _run_to_end(g)
    harness.check_kernel_entry(g.result, mode="svc", pc=KD, boot_data="fdt")
    assert g.result.report.int("size") == PAD, g.result.describe()


# Every caches_clean and caches_on call of a boot, as (entry, r0, r1, r4):
# QEMU models no cache, so a clean over the wrong range boots as well as
# the right one; the ranges themselves are the test.
def _calls(g, entries, stop):
    at = {}
    for name, addrs in entries.items():
        for a in addrs:
            at[a] = name
            g.break_at(a)
    g.break_at(stop)
    calls = []
    while len(calls) < 10:
        assert g.cont(timeout=20), "did not reach the kernel"
        regs = g.registers()
        if regs["pc"] == stop:
            return calls, regs
        assert regs["pc"] in at, f"stopped at {regs['pc']:#x}: {g.last_output}"
        calls.append((at[regs["pc"]], regs["r0"], regs["r1"], regs["r4"]))
    raise AssertionError(f"too many calls: {calls}")


def _on(r4):
    return ("caches_on", None, None, r4)


def _no_args(calls):
    # caches_on takes no range: its r0 and r1 are whatever they were.
    return [(n, None, None, r4) if n == "caches_on" else (n, r0, r1, r4) for n, r0, r1, r4 in calls]


def _moved_case(load, kd, deferred, boot):
    img = harness.image("pad1m")
    s = harness.elf_symbols(harness.image_elf(img))
    src = (load + s["reload_point"]) & ~(_layout("RELOCATION_BLOCK") - 1)
    base = (kd + PAD + _layout("RELOCATION_SLACK")) & ~0xFF
    offset = base - src
    with boot(img, load) as g:
        entries = {n: (load + s[n], load + s[n] + offset) for n in ("caches_clean", "caches_on")}
        calls, _ = _calls(g, entries, kd)
        _run_to_end(g)
    want = [("caches_clean", base, load + s["__stack_top"] + offset, kd | deferred),
            ("caches_clean", kd, kd + PAD, kd)]
    want.insert(1 if deferred else 0, _on(kd))
    assert _no_args(calls) == want, f"calls {calls}\nwant  {want}"
    harness.check_kernel_entry(g.result, mode="svc", pc=kd)


def test_clean_ranges_early_then_moved():
    # QEMU's loader: the image at RAM + 0x10000, above the kernel.
    @contextlib.contextmanager
    def boot(img, load):
        with harness.gdb_boot(harness.boot_kernel, img, machine="virt", cpu="cortex-a15", timeout=30) as g:
            yield g
    _moved_case(0x40010000, 0x40008000, 0, boot)


def test_clean_ranges_deferred_then_moved():
    # The image just below the kernel: caches wait for the move. The kernel
    # destination falls on the UEFI entry, code that never runs on this road,
    # so the breakpoint there is reached by the kernel entry alone.
    s = harness.elf_symbols(harness.image_elf(harness.image("pad1m")))
    _moved_case(KD - s["uefi_app_start"], KD, 1, _placed)


HANDOVER_IMAGE = 0x46000000
HANDOVER_KD = 0x42008000
FIRMWARE_KD = 0x40008000  # the firmware's table at RAM + 0x4000: its window covers RAM


@pytest.mark.parametrize("mmu_on", [False, True], ids=["mmu_off", "mmu_on"])
def test_clean_ranges_handover(mmu_on):
    img = harness.image("pad1m")
    s = harness.elf_symbols(harness.image_elf(img))
    defines = {"IMAGE_ADDR": HANDOVER_IMAGE, "HANDOVER_OFFSET": s["uefi_handover_entry"],
               "KERNEL_DEST": HANDOVER_KD}
    if mmu_on:
        defines.update(CACHES_ON_OFFSET=s["caches_on"], FIRMWARE_KD=FIRMWARE_KD)
    loader = harness.loader("handover_mmu_on" if mmu_on else "handover", defines=defines)
    with harness.gdb_boot(harness.boot_kernel, loader, machine="virt", cpu="cortex-a15",
                          loads=[(img, HANDOVER_IMAGE)], timeout=30) as g:
        entries = {n: (HANDOVER_IMAGE + s[n],) for n in ("caches_clean", "caches_on")}
        calls, _ = _calls(g, entries, HANDOVER_KD)
        dt = g.registers()["r2"]
        size = int.from_bytes(g.read_bytes(dt + 4, 4), "big")
        _run_to_end(g)
    harness.check_kernel_entry(g.result, r1=0xFFFFFFFF, r2=dt, mode="svc", pc=HANDOVER_KD)
    if mmu_on:
        assert _no_args(calls[:1]) == [_on(FIRMWARE_KD)], calls
        calls = calls[1:]
    # First its own code, from the dispatch on to past its last
    # instruction, with the clean in force; then the whole devicetree.
    name, lo, hi, r4 = calls[0]
    assert name == "caches_clean" and r4 == HANDOVER_KD, calls
    assert lo <= HANDOVER_IMAGE + s["cpu_table_dispatch"], f"code clean starts at {lo:#x}"
    assert hi >= HANDOVER_IMAGE + s["cpu_code_ref"], f"code clean ends at {hi:#x}"
    deferred = 0 if mmu_on else 1
    want = [("caches_clean", dt, dt + size, HANDOVER_KD | deferred)]
    if not mmu_on:
        want.append(_on(HANDOVER_KD))
    want.append(("caches_clean", HANDOVER_KD, HANDOVER_KD + PAD, HANDOVER_KD))
    assert _no_args(calls[1:]) == want, f"calls {calls[1:]}\nwant  {want}"


# The image outside the cacheable window, with a MiB boundary swept through
# the code that runs with the MMU on, from the start-up's return from
# caches_on to past the end of the cache code. Every MiB that code touches
# must be mapped executable, or the core (with execute-never) takes a
# prefetch abort. The window is [0x40000000, 0x50000000): our own tree,
# entered with r2 = it, says RAM starts at 0x40000000; the image lies near
# 0x60100000 in 1 GiB of RAM.
BOUNDARY = 0x60100000
BOUNDARY_KD = 0x40008000
BOUNDARY_TREE_AT = 0x70000000  # 8-aligned, clear of the kernel, the image and QEMU's own tree
BOUNDARY_TREE = """/dts-v1/;
/ {
	#address-cells = <2>; #size-cells = <2>;
	chosen { orvek,usable-memory-range = <0 0x40000000 0 0x10000000>; };
	memory@40000000 { device_type = "memory"; reg = <0 0x40000000 0 0x40000000>; };
};
"""


def _boundary_dtb():
    return os.path.join(harness.TEST_BUILD, "mib-boundary-tree.dtb")


# A regular sweep from the reload point (32-byte aligned in the image) in
# steps of 0x74, so the load address takes every 4-byte residue modulo 32;
# it reaches past the end of the cache code, which the link keeps within
# RELOCATION_CODE_LIMIT of the fix-up. Then the reported edge: the builder
# reading its pc just across the boundary (0x48, 0x4c), and just before it
# (0x50); and the start-up itself at the boundary.
BOUNDARY_SWEEP = [("reload_point", -0x1c + k * 0x74) for k in range(21)] + [
    ("cpu_code_start", 0x48), ("cpu_code_start", 0x4c), ("cpu_code_start", 0x50), ("startup", 0)]


def _sweep_id(case):
    anchor, delta = case
    return f"{anchor}_{'minus_' if delta < 0 else ''}{abs(delta):#x}"


@pytest.mark.parametrize("anchor, delta", BOUNDARY_SWEEP, ids=[_sweep_id(c) for c in BOUNDARY_SWEEP])
def test_mib_boundary_at(anchor, delta):
    img = harness.image("demo")
    s = harness.elf_symbols(harness.image_elf(img))
    load = BOUNDARY - (s[anchor] + delta)  # image offset s[anchor] + delta lands on the boundary
    assert load % 4 == 0
    enter = harness.loader("enter_at", defines={"IMAGE_ADDR": load, "TREE": BOUNDARY_TREE_AT})
    r = harness.boot_kernel(enter, machine="virt", cpu="cortex-a15", memory=1024, timeout=10,
                            loads=[(img, load), (_boundary_dtb(), BOUNDARY_TREE_AT)])
    harness.check_kernel_entry(r, r1=0, r2=BOUNDARY_TREE_AT, mode="svc", pc=BOUNDARY_KD, boot_data="fdt")
