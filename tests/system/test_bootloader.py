"""The boot-loader road end to end: the image started by QEMU's own loader
and by U-Boot's bootz on several machines and cores, in SVC, HYP and User
mode, at load addresses that do and do not force it to move itself. Each
boot checks the kernel entry convention through the demo payload's report:
r0 = 0, r1 = machine type, r2 = the devicetree or tag list, the mode, MMU
and D-cache off, and a checksum over every unpacked byte."""
import sys

import pytest

import harness

sys.path.insert(0, harness.ROOT)
from tools.orvek_cli import build as orvek_build  # noqa: E402

KERNEL_OFFSET = 0x8000


@pytest.fixture(scope="module", autouse=True)
def prepare():
    harness.image("demo")
    harness.image("pad8m")


def _dest(machine):
    return harness.MACHINES[machine]["ram"] + KERNEL_OFFSET


# QEMU's loader puts the image at RAM + 0x10000, so an unpacked kernel
# larger than 0x8000 bytes always overlaps it: pad8m forces the move.
# (name, machine, cpu, hyp, variant, mode, RAM in MiB or QEMU's default)
QEMU_CASES = [
    ("virt_a15_svc", "virt", "cortex-a15", False, "demo", "svc", None),
    ("virt_a7_svc", "virt", "cortex-a7", False, "demo", "svc", None),
    ("virt_a15_hyp", "virt", "cortex-a15", True, "demo", "hyp", None),
    ("virt_a7_hyp", "virt", "cortex-a7", True, "demo", "hyp", None),
    ("virt_a15_svc_moved", "virt", "cortex-a15", False, "pad8m", "svc", None),
    ("virt_a7_hyp_moved", "virt", "cortex-a7", True, "pad8m", "hyp", None),
    # 1 GiB: QEMU's devicetree moves to RAM + 128 MiB.
    ("virt_a15_1g_moved", "virt", "cortex-a15", False, "pad8m", "svc", 1024),
    ("vexpress_a9", "vexpress-a9", None, False, "demo", "svc", None),
    ("vexpress_a9_moved", "vexpress-a9", None, False, "pad8m", "svc", None),
    ("vexpress_a15", "vexpress-a15", None, False, "demo", "svc", None),
    ("versatilepb_arm926", "versatilepb", "arm926", False, "demo", "svc", None),
    ("versatilepb_arm1176_moved", "versatilepb", "arm1176", False, "pad8m", "svc", None),
]


@pytest.mark.parametrize("machine, cpu, hyp, variant, mode, memory", [c[1:] for c in QEMU_CASES],
                         ids=[c[0] for c in QEMU_CASES])
def test_qemu_loader(machine, cpu, hyp, variant, mode, memory):
    facts = harness.MACHINES[machine]
    r = harness.boot_kernel(harness.image(variant), machine=machine, cpu=cpu, hyp=hyp, memory=memory,
                            timeout=20)
    if facts["boot_data"] == "atags":
        r2 = facts["ram"] + 0x100
    else:
        ram_mib = memory or 128  # virt's default
        r2 = facts["ram"] + (min(ram_mib // 2, 128) << 20)  # QEMU's DTB: RAM + min(RAM/2, 128 MiB)
    harness.check_kernel_entry(r, r1=facts["mach_type"], r2=r2, mode=mode, pc=_dest(machine),
                               boot_data=facts["boot_data"], masks="aif")
    if variant == "pad8m":
        assert r.report.int("size") == 8 << 20, r.describe()
    assert r.powered_off, r.describe()


# U-Boot places the image where it is told. (name, hyp, variant, address)
UBOOT_CASES = [
    ("svc", False, "demo", 0x40800000),
    ("hyp", True, "demo", 0x40800000),
    # 8 MiB unpacked at 0x40008000 runs over an image at 0x40800000.
    ("svc_moved", False, "pad8m", 0x40800000),
    ("hyp_moved", True, "pad8m", 0x40800000),
    # Far above the kernel's end: no move needed.
    ("svc_high", False, "pad8m", 0x42000000),
]


@pytest.mark.parametrize("hyp, variant, addr", [c[1:] for c in UBOOT_CASES], ids=[c[0] for c in UBOOT_CASES])
def test_uboot_bootz(hyp, variant, addr):
    r = harness.boot_uboot(harness.image(variant), hyp=hyp, load_addr=addr, timeout=20)
    # U-Boot has no machine number for qemu_arm and hands over its own
    # copy of the devicetree.
    harness.check_kernel_entry(r, r1=0, mode="hyp" if hyp else "svc", pc=_dest("virt"),
                               boot_data="fdt", masks="aif")
    assert r.powered_off, r.describe()


def test_user_mode_entry():
    # The image entered in User mode asks for supervisor mode through the
    # semihosting request 0x17 once, before anything else, and goes on in SVC.
    image_addr = 0x41000000
    for variant in ("demo", "pad8m"):
        ldr = harness.loader("user_mode", defines={"IMAGE_ADDR": image_addr})
        r = harness.boot_kernel(ldr, loads=[(harness.image(variant), image_addr)], semihosting=False,
                                timeout=20)
        assert r.console.count("orvek-loader: answered semihosting 0x17") == 1, r.describe()
        harness.check_kernel_entry(r, r1=0xFFFFFFFF, mode="svc", pc=_dest("virt"), boot_data="fdt",
                                   masks="aif")


def test_fiq_mode_entry():
    # FIQ mode banks r8-r12: the boot loader's r1 and r2 and the entry CPSR
    # must survive the switch to SVC all the same.
    image_addr = 0x41000000
    ldr = harness.loader("fiq_mode", defines={"IMAGE_ADDR": image_addr})
    r = harness.boot_kernel(ldr, loads=[(harness.image("demo"), image_addr)], timeout=20)
    harness.check_kernel_entry(r, r1=0xFFFFFFFF, r2=0x44000000, mode="svc", pc=_dest("virt"), boot_data="fdt",
                               masks="aif")




def test_unaligned_size_word():
    # An XZ stream is a whole number of words, so the build's size word is
    # always aligned; bytes after the stream move it off alignment. The
    # start-up reads it byte by byte at every pass. A loader turns
    # alignment checking on, so a word load would fault; the check stays on
    # until the caches go on, here after the move: the image lies at a
    # 128 MiB boundary inside RAM, so the guess stands and the 1 MiB kernel
    # starts just above the running code.
    with open(harness.payload("pad1m"), "rb") as f:
        data = f.read()
    stream = orvek_build.compress(data)
    image_addr = 0x50000000
    ldr = harness.loader("align_check", defines={"IMAGE_ADDR": image_addr})
    with harness.workdir() as tmp:
        for pad in (0, 1, 2, 3):
            img = orvek_build.link_stream(stream + bytes(pad), len(data), f"{tmp}/unaligned{pad}.img")
            r = harness.boot_kernel(ldr, loads=[(img, image_addr)], memory=512, timeout=20)
            harness.check_kernel_entry(r, r1=0xFFFFFFFF, mode="svc", pc=image_addr + KERNEL_OFFSET,
                                       boot_data="fdt")
            assert r.report.int("size") == 1 << 20, r.describe()
