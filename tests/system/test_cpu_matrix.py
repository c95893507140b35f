"""The processor table on every row QEMU can reach.

Each row is booted on a model of its own where QEMU has one, else on a base
core of the same generation with the row's MIDR borrowed (`-cpu X,midr=`).
The image carries the 1 MiB padded demo payload; QEMU's loader places it at
RAM + 0x10000, so the unpacked kernel overlaps it and the image moves itself
first on every boot. Each boot checks the payload byte for byte and the
kernel entered with MMU and data cache off. The instruction cache tells the
rows apart: the cache-on routines turn it on and no off routine turns it
off, while a row without routines leaves it as QEMU reset it (off on all
these models). The ARM740T routines (row 3) turn on only the unified cache,
so the I bit stays off there as well.
"""
import os
import shutil

import pytest

import harness

PAYLOAD_SIZE = 1 << 20

# (name, row, machine, cpu, ram start, icache at kernel entry, how it starts)
# RAM start and tag list follow from QEMU's loader: kernel at RAM + 0x8000,
# tags at RAM + 0x100.
ROWS = [
    ("row00_arm_pre_arm7", 0, "versatilepb", "arm926,midr=0x41560600", 0, "off", None),
    ("row01_arm7_no_thumb", 1, "versatilepb", "arm926,midr=0x41007100", 0, "off", None),
    ("row02_arm720t", 2, "versatilepb", "ti925t,midr=0x41807203", 0, "on", None),
    ("row03_arm740t", 3, "versatilepb", "arm946,midr=0x41807400", 0, "off", None),
    ("row04_arm946", 4, "versatilepb", "arm946", 0, "on", None),
    ("row04_arm946_canon_a1100", 4, "canon-a1100", "arm946", 0, "on", "rom"),
    ("row05_arm926", 5, "versatilepb", "arm926", 0, "on", None),
    ("row06_arm7_other_implementer", 6, "versatilepb", "ti925t,midr=0x54007200", 0, "off", None),
    ("row07_sa1100", 7, "versatilepb", "sa1100", 0, "on", None),
    ("row07_sa110", 7, "versatilepb", "sa1100,midr=0x4401a10f", 0, "on", None),
    ("row08_sa1110_collie", 8, "collie", "sa1110", 0xC0000000, "on", None),
    ("row09_marvell_v0", 9, "versatilepb", "arm926,midr=0x56056931", 0, "on", None),
    ("row10_marvell_v1", 10, "versatilepb", "arm926,midr=0x56158040", 0, "on", None),
    ("row11_marvell_arch5", 11, "versatilepb", "arm926,midr=0x56251311", 0, "on", None),
    ("row12_fa526", 12, "versatilepb", "ti925t,midr=0x66015261", 0, "on", None),
    ("row13_ti925t_cheetah", 13, "cheetah", "ti925t", 0x10000000, "on", None),
    ("row13_ti925t_sx1", 13, "sx1", "ti925t", 0x10000000, "on", None),
    ("row14_pxa270_mainstone", 14, "mainstone", "pxa270", 0xA0000000, "on", None),
    ("row14_pxa270_verdex", 14, "verdex", "pxa270", 0xA0000000, "on", "flash"),
    ("row14_pxa250", 14, "versatilepb", "pxa250", 0, "on", None),
    ("row15_arm1026_integratorcp", 15, "integratorcp", "arm1026", 0, "on", None),
    ("row16_arm1136_kzm", 16, "kzm", "arm1136", 0x80000000, "on", None),
    ("row16_arm1136_n800", 16, "n800", "arm1136", 0x80000000, "on", None),
    ("row17_arm1176", 17, "versatilepb", "arm1176", 0, "on", None),
    ("row17_arm11mpcore", 17, "realview-eb-mpcore", "arm11mpcore", 0, "on", None),
    ("row17_cortex_a8", 17, "realview-pb-a8", "cortex-a8", 0x70000000, "on", None),
    ("row17_cortex_a9", 17, "vexpress-a9", "cortex-a9", 0x60000000, "on", None),
    ("row17_cortex_a7_virt", 17, "virt", "cortex-a7", 0x40000000, "on", None),
    ("row17_cortex_a15_virt", 17, "virt", "cortex-a15", 0x40000000, "on", None),
    ("row17_cortex_a15_virt_hyp", 17, "virt", "cortex-a15", 0x40000000, "on", "hyp"),
    ("row17_cortex_r5_no_vmsa", 17, "versatilepb", "cortex-r5", 0, "on", None),
    ("row18_armv6_not_arm11", 18, "versatilepb", "arm1136,midr=0x4107c000", 0, "off", None),
    ("row18_arch1_unknown_implementer", 18, "versatilepb", "sa1100,midr=0x4d01a123", 0, "off", None),
]

# Where the boards without -kernel support get the image (RAM + 1 MiB).
ROM_IMAGE_OFFSET = 0x100000


@pytest.fixture(scope="module", autouse=True)
def prepare():
    harness.image("pad1m")


def _boot(machine, cpu, ram, how):
    img = harness.image("pad1m")
    if how in ("rom", "flash"):
        # The board starts in its boot ROM (canon-a1100) or flash (verdex)
        # and ignores -kernel: a few instructions there enter the image,
        # without boot data.
        addr = ram + ROM_IMAGE_OFFSET
        rom = harness.loader("rom_jump", march="armv4", defines={"IMAGE_ADDR": addr})
        with harness.workdir() as tmp:
            if how == "rom":
                boot = ["-bios", rom]
            else:
                flash = os.path.join(tmp, "flash.img")
                shutil.copy(rom, flash)
                os.truncate(flash, 32 << 20)
                boot = ["-drive", f"if=pflash,format=raw,file={flash}"]
            args = ["-M", machine, "-cpu", cpu, *boot,
                    "-device", f"loader,file={img},addr={addr:#x},force-raw=on"]
            return harness.run_qemu(args + harness.console_args(), timeout=20, cwd=tmp)
    return harness.boot_kernel(img, machine=machine, cpu=cpu, hyp=(how == "hyp"), timeout=20)


@pytest.mark.parametrize("row, machine, cpu, ram, icache, how", [r[1:] for r in ROWS], ids=[r[0] for r in ROWS])
def test_cpu(row, machine, cpu, ram, icache, how):
    r = _boot(machine, cpu, ram, how)
    if how in ("rom", "flash"):
        r2, boot_data = 0, "unknown"
    elif machine == "virt":
        r2, boot_data = None, "fdt"
    else:
        r2, boot_data = ram + 0x100, "atags"
    harness.check_kernel_entry(r, r2=r2, mode="hyp" if how == "hyp" else "svc", pc=ram + 0x8000,
                               boot_data=boot_data)
    assert r.report.int("size") == PAYLOAD_SIZE, r.describe()
    # In HYP the report's cache bits are HSCTLR's; the routines ran on
    # the SVC side, in SCTLR.
    got = ("on" if r.report.int("sctlr") & 0x1000 else "off") if how == "hyp" else r.report["icache"]
    assert got == icache, f"row {row}: icache={got}\n" + r.describe()
    assert r.powered_off, r.describe()
