"""The hypervisor stub on its own: what hyp_stub_install cleans up in HYP
(and leaves alone elsewhere), and the stub's service calls from SVC. A
small loader, entered in HYP by QEMU, calls into the image; hardware
breakpoints at its labels read the registers."""
import os
import re
import subprocess
import sys

import pytest

import harness

sys.path.insert(0, harness.ROOT)
from tools.orvek_cli import build as orvek_build  # noqa: E402

OUT = os.path.join(harness.BUILD, "test-hyp-stub")
IMAGE_BASE = 0x46000000
LOADER_BASE = 0x40010000
STATE = {}


def _build():
    state = {}
    os.makedirs(OUT, exist_ok=True)
    image = orvek_build.build_image(out=os.path.join(OUT, "orvek.img"))
    syms = harness.elf_symbols(image + ".elf")
    for name, defines in (("loader", []), ("loader_gicv3", ["-DGICV3"])):
        elf = os.path.join(OUT, f"{name}.elf")
        subprocess.run(["arm-none-eabi-gcc", "-nostdlib", f"-Wl,-Ttext={LOADER_BASE:#x}", "-Wl,--build-id=none",
                        f"-DINSTALL={IMAGE_BASE + syms['hyp_stub_install']:#x}",
                        f"-DTRAP={IMAGE_BASE + syms['hyp_stub_trap_handler']:#x}", *defines,
                        os.path.join(os.path.dirname(__file__), "hyp_stub_loader.S"), "-o", elf], check=True)
        subprocess.run(["arm-none-eabi-objcopy", "-O", "binary", elf, os.path.join(OUT, f"{name}.bin")],
                       check=True)
        state[name] = harness.elf_symbols(elf)
    state.update(image=image, image_syms=syms)
    return state


@pytest.fixture(scope="module", autouse=True)
def prepare():
    STATE.update(harness.once_per_run(__name__, _build))


REGS = ["r0", "r1", "r2", "r3", "r5", "r6", "r7", "r8", "pc", "cpsr", "VBAR_EL2", "HCR", "CPTR_EL2", "HSTR_EL2", "MDCR_EL2",
        "SCTLR", "SCTLR_EL2", "VPIDR", "VMPIDR", "MIDR"]


def _stops(loader="loader", machine="virt,virtualization=on"):
    """Registers at each loader label, in the order they were reached."""
    labels = ["installed", "svc_install_done", "set_done", "bad_done", "after_restart", "in_hyp"]
    qemu = (f"qemu-system-arm -M {machine} -cpu cortex-a15 -nic none -display none -monitor none "
            f"-serial null -kernel {os.path.join(OUT, loader + '.bin')} "
            f"-device loader,file={STATE['image']},addr={IMAGE_BASE:#x},force-raw=on -gdb stdio -S")
    script = ["set pagination off", "set confirm off", f"target remote | {qemu}"]
    script += [f"hbreak *{STATE[loader][l]:#x}" for l in labels]
    fmt = " ".join(f"{r}=%x" for r in REGS)
    for _ in range(5):
        script += ["continue", f'printf "stop {fmt}\\n", ' + ", ".join(f"${r}" for r in REGS)]
    script.append("kill")
    out = harness.run_gdb(script).stdout
    if "MIDR=" not in out or "Invalid register" in out:
        harness.skip("this QEMU's gdbstub does not show the hypervisor registers")
    by_pc = {v: k for k, v in STATE[loader].items() if k in labels}
    stops = []
    for line in out.splitlines():
        if line.startswith("stop "):
            regs = {k: int(v, 16) for k, v in re.findall(r"(\w+)=([0-9a-f]+)", line)}
            stops.append((by_pc.get(regs["pc"], hex(regs["pc"])), regs))
    return stops, out


def test_install_and_service_calls():
    # GICv2: the install must not touch the GIC system registers, which
    # would be undefined here and leave the loader stuck in the stub's vectors.
    stops, log = _stops()
    names = [n for n, _ in stops]
    # The code after a soft restart never runs: execution goes on in HYP.
    assert names == ["installed", "svc_install_done", "set_done", "bad_done", "in_hyp"], log
    regs = dict(stops)

    inst = regs["installed"]
    assert (inst["r0"], inst["r1"], inst["r2"], inst["r3"]) == (0x11, 0x22, 0x33, 0x44), "install changed r0-r3"
    assert inst["VBAR_EL2"] == IMAGE_BASE + STATE["image_syms"]["hyp_stub_vectors"]
    assert (inst["HCR"], inst["CPTR_EL2"] & 0x3fff, inst["HSTR_EL2"], inst["SCTLR_EL2"]) == (0, 0, 0, 0), log
    assert inst["MDCR_EL2"] == 0x6, "HDCR: only the counter field stays"
    assert inst["SCTLR"] & (1 << 5) and not inst["SCTLR"] & ((1 << 7) | (1 << 8) | (1 << 19) | (1 << 20))
    assert (inst["VPIDR"], inst["VMPIDR"]) == (inst["MIDR"], inst["r6"])  # r6: MPIDR

    svc = regs["svc_install_done"]
    assert svc["cpsr"] & 0x1f == 0x13
    assert (svc["r0"], svc["r1"], svc["r2"], svc["r3"]) == (0x55, 0x66, 0x77, 0x88)
    assert svc["VBAR_EL2"] == inst["VBAR_EL2"], "install outside HYP wrote HVBAR"

    vectors = STATE["loader"]["loader_vectors"]
    done = regs["set_done"]
    assert (done["r0"], done["VBAR_EL2"], done["r5"], done["cpsr"] & 0x1f) == (0, vectors, 0x5a, 0x13)
    bad = regs["bad_done"]
    assert (bad["r0"], bad["VBAR_EL2"], bad["r1"]) == (0x0badca11, vectors, 0x12345678)
    assert regs["in_hyp"]["cpsr"] & 0x1f == 0x1a


def test_install_turns_on_the_gicv3_system_register_interface():
    stops, log = _stops("loader_gicv3", "virt,virtualization=on,gic-version=3")
    inst = dict(stops).get("installed")
    assert inst, log
    assert inst["r7"] & 0x9 == 0x9, f"ICC_HSRE {inst['r7']:#x}: SRE and Enable"
    assert inst["r8"] == 0, f"ICH_HCR {inst['r8']:#x}"
