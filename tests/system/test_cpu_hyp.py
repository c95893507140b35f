"""The CPUID row's clean routine run in HYP, as the UEFI road runs it when
the firmware (U-Boot) starts the image in HYP with its MMU on: the CP15
barriers it issues there answer to HSCTLR's CP15BEN, which such firmware
leaves clear (U-Boot: HSCTLR 0x1005), so the routine sets it. QEMU does not
trap a disabled CP15 barrier, so this reads HSCTLR (SCTLR_EL2 to the gdbstub)
after calling caches_clean in HYP (QEMU's loader with virtualization=on
enters the image in HYP with HSCTLR 0)."""
import re

import pytest

import harness

LOAD = 0x40010000  # QEMU's loader: RAM + 0x10000


@pytest.fixture(scope="module", autouse=True)
def prepare():
    harness.image("demo")


def _reg(g, name):
    m = re.search(r"= (0x[0-9a-f]+)", g.cmd(f"p/x ${name}"))
    assert m, f"no {name} from the gdbstub"
    return int(m.group(1), 16)


def test_clean_in_hyp_enables_the_hyp_cp15_barriers():
    img = harness.image("demo")
    s = harness.elf_symbols(harness.image_elf(img))
    back = LOAD + 0x20
    with harness.gdb_boot(harness.boot_kernel, img, machine="virt", cpu="cortex-a15", hyp=True) as g:
        g.break_at(LOAD)
        assert g.cont(timeout=10)
        assert _reg(g, "cpsr") & 0x1F == 0x1A, "not entered in HYP"
        assert _reg(g, "SCTLR_EL2") & (1 << 5) == 0
        # caches_clean(LOAD, LOAD + 0x100) with the start-up's registers.
        for reg, val in (("r4", 0x40008000), ("r7", 0x77777777), ("r8", 0x88888888), ("r0", LOAD),
                         ("r1", LOAD + 0x100), ("lr", back), ("pc", LOAD + s["caches_clean"])):
            g.cmd(f"set ${reg} = {val:#x}")
        g.break_at(back)
        assert g.cont(timeout=10)
        regs = g.registers()
        assert regs["pc"] == back, g.last_output
        assert (regs["r4"], regs["r7"], regs["r8"]) == (0x40008000, 0x77777777, 0x88888888), regs
        assert _reg(g, "SCTLR_EL2") & (1 << 5), "HSCTLR.CP15BEN still clear"
        assert _reg(g, "cpsr") & 0x1F == 0x1A
