"""The hand-over entry of the UEFI road, in the firmware states that real
firmware here does not produce: HYP with the HYP MMU off, SVC with the MMU
off, and HYP with the HYP MMU on and HYP exceptions taken in Thumb. A small
loader calls uefi_handover_entry in that state; a hardware breakpoint at
the kernel destination reads the entry registers, and the payload then
runs to its end."""
import os
import re
import subprocess
import sys
import tempfile

import pytest

import harness

sys.path.insert(0, harness.ROOT)
from tools.orvek_cli import build as orvek_build  # noqa: E402

OUT = os.path.join(harness.BUILD, "test-handover")
IMAGE_BASE = 0x46000000  # inside virt's default 128 MiB
KERNEL_DEST = 0x42008000  # a 2 MiB-aligned base + 0x8000, as the stub places it
DTB = 0x44000000  # where QEMU puts virt's tree for a -kernel of this size
IMAGE = {}


def _symbol(elf, name):
    syms = harness.elf_symbols(elf)
    assert name in syms, f"{name} not in {elf}"
    return syms[name]


def _loader(name, *defines):
    entry = IMAGE_BASE + _symbol(IMAGE["path"] + ".elf", "uefi_handover_entry")
    elf = os.path.join(OUT, f"{name}.elf")
    binary = os.path.join(OUT, f"{name}.bin")
    subprocess.run(["arm-none-eabi-gcc", "-nostdlib", "-Wl,-Ttext=0x40010000", "-Wl,--build-id=none",
                    f"-DKERNEL_DEST={KERNEL_DEST:#x}", f"-DENTRY={entry:#x}", *[f"-D{d}" for d in defines],
                    os.path.join(os.path.dirname(__file__), "handover_loader.S"), "-o", elf], check=True)
    subprocess.run(["arm-none-eabi-objcopy", "-O", "binary", elf, binary], check=True)
    return binary


def _build():
    os.makedirs(OUT, exist_ok=True)
    return {"path": orvek_build.build_image(out=os.path.join(OUT, "orvek.img"))}


@pytest.fixture(scope="module", autouse=True)
def prepare():
    IMAGE.update(harness.once_per_run(__name__, _build))


def _hvc_in_hyp_set_vectors():
    """Run-time address of the HVC instruction in hyp_set_vectors."""
    start = _symbol(IMAGE["path"] + ".elf", "hyp_set_vectors")
    with open(IMAGE["path"], "rb") as f:
        code = f.read()[start:start + 16]  # file offsets are link addresses
    words = [int.from_bytes(code[i:i + 4], "little") for i in range(0, len(code), 4)]
    assert 0xe1400070 in words, "no hvc #0 in hyp_set_vectors"
    return IMAGE_BASE + start + 4 * words.index(0xe1400070)


def _run(loader, hyp, hvc_at=None):
    """Entry registers at the kernel destination. With `hvc_at`, HSCTLR when
    that address is reached first (regs["hvc_hsctlr"]); a TE still set there
    ends the run, since the HVC would then be taken in Thumb and never reach
    the kernel (regs has no "pc" then)."""
    machine = "virt,virtualization=on" if hyp else "virt"
    with tempfile.TemporaryDirectory() as tmp:
        serial = os.path.join(tmp, "serial.txt")
        qemu = (f"qemu-system-arm -M {machine} -cpu cortex-a15 -nic none -display none -monitor none "
                f"-serial file:{serial} -kernel {loader} "
                f"-device loader,file={IMAGE['path']},addr={IMAGE_BASE:#x},force-raw=on -gdb stdio -S")
        script = ["set pagination off", "set confirm off", f"target remote | {qemu}"]
        if hvc_at is not None:
            script += [f"hbreak *{hvc_at:#x}", "continue", 'printf "hvc pc=%x hsctlr=%x\\n", $pc, $SCTLR_EL2',
                       "if $SCTLR_EL2 & 0x40000000", "kill", "quit", "end", "delete"]
        script += [f"hbreak *{KERNEL_DEST:#x}", "continue",
                   'printf "pc=%x r0=%x r1=%x r2=%x cpsr=%x\\n", $pc, $r0, $r1, $r2, $cpsr',
                   # HSCTLR exists only with the Virtualization Extensions on.
                   'printf "sctlr=%x hsctlr=%x\\n", $SCTLR, ' + ("$SCTLR_EL2" if hyp else "0"),
                   "delete", "continue"]
        gdb_script = os.path.join(tmp, "script.gdb")
        with open(gdb_script, "w") as f:
            f.write("\n".join(script) + "\n")
        res = harness.run_gdb([], args=["-x", gdb_script])
        with open(serial, errors="replace") as f:
            printed = f.read()
    regs = {}
    if hvc_at is not None:
        h = re.search(r"hvc pc=(\w+) hsctlr=(\w+)", res.stdout)
        assert h and int(h.group(1), 16) == hvc_at, res.stdout
        regs["hvc_hsctlr"] = int(h.group(2), 16)
    m = re.search(r"pc=(\w+) r0=(\w+) r1=(\w+) r2=(\w+) cpsr=(\w+)\nsctlr=(\w+) hsctlr=(\w+)", res.stdout)
    assert m or hvc_at is not None, res.stdout
    if m:
        regs.update(zip(["pc", "r0", "r1", "r2", "cpsr", "sctlr", "hsctlr"], (int(v, 16) for v in m.groups())))
    return regs, printed, res.stdout


def _payload_ran(printed):
    # The demo payload checks its own bytes; the stand-in just prints.
    return "checksum=ok" in printed or "orvek stand-in payload" in printed


def test_hyp_with_hyp_mmu_off_enters_the_kernel_in_hyp():
    regs, printed, log = _run(_loader("hyp_loader"), hyp=True)
    assert (regs["pc"], regs["r0"], regs["r1"], regs["r2"]) == (KERNEL_DEST, 0, 0xffffffff, DTB), log
    assert regs["cpsr"] & 0x1f == 0x1a, f"entered in mode {regs['cpsr'] & 0x1f:#x}"
    assert regs["hsctlr"] & 0x5 == 0, "HYP MMU or data cache on at entry"
    assert regs["sctlr"] & 0x5 == 0, "MMU or data cache on at entry"
    assert _payload_ran(printed), printed


def test_hyp_with_hyp_mmu_on_and_thumb_exceptions_enters_the_kernel_in_hyp():
    # The firmware's HYP map stays in force for the unpacking; the final
    # HVC, made in HYP, must be taken in A32 to reach the kernel-entry vectors.
    hvc = _hvc_in_hyp_set_vectors()
    regs, printed, log = _run(_loader("hyp_mmu_on_loader", "HYP_MMU_ON"), hyp=True, hvc_at=hvc)
    assert regs["hvc_hsctlr"] & 0x1, f"HYP MMU off before the final HVC: HSCTLR {regs['hvc_hsctlr']:#x}"
    assert not regs["hvc_hsctlr"] & (1 << 30), f"HSCTLR.TE still set at the final HVC: {regs['hvc_hsctlr']:#x}"
    assert "pc" in regs, f"kernel not reached\n{log}"
    assert (regs["pc"], regs["r0"], regs["r1"], regs["r2"]) == (KERNEL_DEST, 0, 0xffffffff, DTB), log
    assert regs["cpsr"] & 0x1f == 0x1a, f"entered in mode {regs['cpsr'] & 0x1f:#x}"
    assert regs["hsctlr"] & 0x5 == 0, "HYP MMU or data cache on at entry"
    assert _payload_ran(printed), printed


def test_svc_with_mmu_off_keeps_mode_and_masks():
    regs, printed, log = _run(_loader("svc_loader", "UNMASK_ASYNC_AND_FIQ"), hyp=False)
    assert (regs["pc"], regs["r0"], regs["r1"], regs["r2"]) == (KERNEL_DEST, 0, 0xffffffff, DTB), log
    # SVC, IRQ masked, FIQ and asynchronous aborts as the loader left them.
    assert regs["cpsr"] & 0x1ff == 0x093, f"cpsr {regs['cpsr']:#x}"
    assert regs["sctlr"] & 0x5 == 0, "MMU or data cache on at entry"
    assert _payload_ran(printed), printed
