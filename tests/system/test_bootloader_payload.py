"""The demo payload alone, entered by QEMU's loader like a kernel on every
core generation the image supports: the report the image tests rely on
must be right before it can judge the image."""
import harness

# (name, machine, cpu, hyp, mode, boot data, console)
CASES = [
    ("virt_a15", "virt", "cortex-a15", False, "svc", "fdt", "pl011@0x09000000"),
    ("virt_a7_hyp", "virt", "cortex-a7", True, "hyp", "fdt", "pl011@0x09000000"),
    ("vexpress_a9", "vexpress-a9", None, False, "svc", "atags", "semihosting"),
    ("versatilepb_sa1100", "versatilepb", "sa1100", False, "svc", "atags", "semihosting"),
    ("versatilepb_arm926", "versatilepb", "arm926", False, "svc", "atags", "semihosting"),
]


def _case(machine, cpu, hyp, mode, boot_data, console):
    def test():
        for variant in ("demo", "pad1m"):
            r = harness.boot_kernel(harness.payload(variant), machine=machine, cpu=cpu, hyp=hyp, timeout=10)
            ram = harness.MACHINES[machine]["ram"]
            harness.check_kernel_entry(r, r1=harness.MACHINES[machine]["mach_type"], mode=mode,
                                       pc=ram + 0x10000, boot_data=boot_data, masks="aif")
            assert r.report["console"] == console, r.describe()
            assert r.powered_off, r.describe()
            if boot_data == "atags":
                assert r.report.int("r2") == ram + 0x100, r.describe()
    return test


for _name, *_args in CASES:
    globals()[f"test_payload_alone_{_name}"] = _case(*_args)


def test_payload_checksum_catches_a_changed_byte():
    # One byte of the padding flipped: the payload must say so, and exit 1
    # through semihosting where it has no PSCI.
    with harness.workdir() as tmp:
        bad = harness.patched_copy(harness.payload("pad1m"), tmp, {0x80000: b"\xff"})
        r = harness.boot_kernel(bad, machine="versatilepb", timeout=10)
        assert r.report["checksum"] == "bad", r.describe()
        assert r.returncode == 1, r.describe()
        r = harness.boot_kernel(bad, machine="virt", timeout=10)
        assert r.report["checksum"] == "bad", r.describe()
