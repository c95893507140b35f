"""The UEFI hand-over entry called by a test loader in the states real
firmware here never uses: SVC with the MMU off, HYP with the HYP MMU off,
and System mode. Each must unpack the payload at the given destination and
enter it with r1 = 0xffffffff and r2 = the devicetree, in SVC, HYP resp.
System mode."""
import re
import subprocess

import harness

IMAGE_ADDR = 0x41000000
KERNEL_DEST = 0x40208000  # a 2 MiB-aligned base + 0x8000


def _handover_loader(variant, system=False):
    img = harness.image(variant)
    syms = harness.elf_symbols(harness.image_elf(img))
    if "uefi_handover_entry" not in syms:
        harness.skip("the image has no uefi_handover_entry yet")
    defines = {"IMAGE_ADDR": IMAGE_ADDR, "KERNEL_DEST": KERNEL_DEST, "HANDOVER_OFFSET": syms["uefi_handover_entry"]}
    if system:
        defines["SYSTEM_MODE"] = 1
    return img, harness.loader("handover", defines=defines)


def _handover(hyp, variant, system=False):
    img, ldr = _handover_loader(variant, system)
    r = harness.boot_kernel(ldr, hyp=hyp, loads=[(img, IMAGE_ADDR)], timeout=20)
    mode = "sys" if system else "hyp" if hyp else "svc"
    harness.check_kernel_entry(r, r1=0xFFFFFFFF, r2=0x44000000, mode=mode, pc=KERNEL_DEST, boot_data="fdt")
    return r


def test_handover_svc_mmu_off():
    for variant in ("demo", "pad8m"):
        r = _handover(False, variant)
        # The masks stay as the caller left them (QEMU enters with all masked).
        assert r.report["masks"] == "aif", r.describe()


def test_handover_hyp_mmu_off():
    for variant in ("demo", "pad8m"):
        _handover(True, variant)


def _passes(cond, cpsr):
    """Whether an A32 condition suffix holds under the CPSR's flags."""
    n, z, c, v = (cpsr >> 31) & 1, (cpsr >> 30) & 1, (cpsr >> 29) & 1, (cpsr >> 28) & 1
    return {"": True, "al": True, "eq": z, "ne": not z, "cs": c, "hs": c, "cc": not c, "lo": not c, "mi": n,
            "pl": not n, "vs": v, "vc": not v, "hi": c and not z, "ls": not c or z, "ge": n == v, "lt": n != v,
            "gt": not z and n == v, "le": z or n != v}[cond]


def _spsr_accesses(elf):
    """{link address: condition} of every instruction that reads or writes an SPSR."""
    dis = subprocess.run(["arm-none-eabi-objdump", "-d", "-j", ".text", elf], stdout=subprocess.PIPE, text=True,
                         check=True).stdout
    found = {int(m.group(1), 16): (m.group(2) or "").lower()
             for m in re.finditer(r"^\s*([0-9a-f]+):\s+[0-9a-f]{8}\s+(?:mrs|msr)(\w\w)?\s+[^;\n]*\bspsr", dis,
                                  re.M | re.I)}
    assert found, "no SPSR access found: the disassembly changed its form"
    return found


def test_handover_system_mode_touches_no_spsr():
    # System mode has no SPSR: reading or writing one there is
    # unpredictable on real cores (QEMU quietly allows it), so the entry
    # keeps the mode and never records the entry CPSR in an SPSR.
    r = _handover(False, "demo", system=True)
    assert r.report["masks"] == "aif", r.describe()
    img, ldr = _handover_loader("demo", system=True)
    accesses = _spsr_accesses(harness.image_elf(img))
    hits = []
    with harness.gdb_boot(harness.boot_kernel, ldr, loads=[(img, IMAGE_ADDR)], timeout=30) as g:
        for addr in accesses:
            g.break_at(IMAGE_ADDR + addr)
        g.break_at(KERNEL_DEST)
        for _ in range(20):
            assert g.cont(timeout=10), "neither an SPSR access nor the kernel was reached"
            regs = g.registers()
            if regs["pc"] == KERNEL_DEST:
                break
            if _passes(accesses[regs["pc"] - IMAGE_ADDR], regs["cpsr"]):
                hits.append((regs["pc"], regs["cpsr"] & 0x1f))
        else:
            raise AssertionError(f"kernel not reached; SPSR accesses {hits}")
    bad = [f"{pc - IMAGE_ADDR:#x} in mode {mode:#x}" for pc, mode in hits if mode in (0x10, 0x1f)]
    assert not bad, "SPSR accessed in a mode without one: " + ", ".join(bad)
