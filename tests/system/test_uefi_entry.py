"""The UEFI entry under real firmware: the banner, the kernel placement and
the processor state on the console, the log levels of the options, and a
failure status that reaches the firmware without a hang (EDK2's shell and
U-Boot's bootefi; EDK2's own -kernel road crashes its shell when an
application returns, so failures are tested on the shell road)."""
import os
import re

import pytest

import harness

# Unpacks to one byte more than the window from the kernel destination to
# the end of the 32 MiB reservation holds.
KERNEL_WINDOW = 0x2000000 + 0x3000 - 0x8000
PLACEMENT_LINE = re.compile(r"EFI stub: DEBUG: image addr == 0x([0-9a-f]+), reserve_addr == 0x([0-9a-f]+)\n")
STATE_LINE = ("MMU enabled", "MMU disabled")
EFI_LOAD_ERROR = 0x80000001


def _big_image():
    def make():
        os.makedirs(harness.TEST_BUILD, exist_ok=True)
        path = os.path.join(harness.TEST_BUILD, "oversized-kernel.bin")
        if not os.path.exists(path) or os.path.getsize(path) != KERNEL_WINDOW + 1:
            with open(path + ".tmp", "wb") as f:
                f.write(b"\0" * (KERNEL_WINDOW + 1))
            os.replace(path + ".tmp", path)
        return harness.image(payload_file=path)
    return harness.once_per_run("oversized-kernel-image", make)


@pytest.fixture(scope="module", autouse=True)
def prepare():
    harness.image()
    _big_image()


def _check_placement(result):
    m = PLACEMENT_LINE.search(result.console)
    assert m, "no placement line\n" + result.describe()
    image_addr, reserve_addr = int(m.group(1), 16), int(m.group(2), 16)
    assert image_addr % 0x200000 == 0x8000, f"image addr {image_addr:#x}\n" + result.describe()
    assert reserve_addr == image_addr - 0x5000, f"reserve_addr {reserve_addr:#x}\n" + result.describe()


def test_edk2_debug_shows_banner_placement_and_processor_state():
    r = harness.boot_edk2(harness.image(), append="efi=debug", timeout=20, stop_on=STATE_LINE)
    assert r.stopped, r.describe()
    assert "EFI stub: Booting Orvek Kernel...\n" in r.console, r.describe()
    _check_placement(r)
    assert "EFI stub: Entering in SVC mode with MMU enabled" in r.console, r.describe()
    # Parsed before the banner, so nothing came ahead of it from the stub.
    assert r.console.index("EFI stub: Booting") == r.console.index("EFI stub:"), r.describe()


def test_edk2_default_level_hides_debug():
    r = harness.boot_edk2(harness.image(), append="root=/dev/vda", timeout=20, stop_on=STATE_LINE)
    assert r.stopped, r.describe()
    assert "EFI stub: Booting Orvek Kernel...\n" in r.console, r.describe()
    assert "DEBUG" not in r.console, r.describe()


def test_edk2_quiet_hides_banner_and_information():
    # The road must run to the kernel, so that the silence is the stub's
    # own and not a stub that never ran; no error comes on the way.
    r = harness.boot_edk2(harness.image(), append="quiet", timeout=20, stop_on="orvek-payload: end=")
    assert r.stopped, r.describe()
    assert "EFI stub:" not in r.console, r.describe()


def test_edk2_shell_gets_the_failure_status():
    script = b"fs0:\r\norvek.efi efi=debug\r\necho status=%lasterror%\r\nreset -s\r\n"
    r = harness.boot_edk2(None, esp={"orvek.efi": _big_image(), "startup.nsh": script}, timeout=40,
                          input=[("in 4 seconds", "x")])
    assert not r.timed_out, r.describe()
    assert ("EFI stub: ERROR: Kernel of 0x%x bytes does not fit in the 0x%x bytes of the kernel window\n"
            % (KERNEL_WINDOW + 1, KERNEL_WINDOW)) in r.console, r.describe()
    assert "EFI stub: ERROR: Failed to relocate kernel\n" in r.console, r.describe()
    assert f"status={EFI_LOAD_ERROR:#x}" in r.console, r.describe()


def test_uboot_bootefi_in_hyp_reports_hyp_with_mmu_on():
    r = harness.boot_uboot_efi(harness.image(), bootargs="efi=debug", hyp=True, timeout=20, stop_on=STATE_LINE)
    assert r.stopped, r.describe()
    _check_placement(r)
    assert "EFI stub: Entering in HYP mode with MMU enabled" in r.console, r.describe()


def test_uboot_bootefi_failure_returns_to_the_prompt():
    r = harness.boot_uboot_efi(_big_image(), bootargs="", timeout=20, stop_on="=> ")
    assert r.stopped, r.describe()
    assert "EFI stub: ERROR: Failed to relocate kernel\n" in r.console, r.describe()
    assert "## Application failed, r = 1" in r.console, r.describe()


def test_load_options_measured_by_real_tcg2():
    # Both firmwares find the TPM, measure the raw load options, and refuse an
    # event whose sizes or PCR index are wrong (the warning would show).
    edk2 = harness.boot_edk2(harness.image(), append="efi=debug", swtpm=True, timeout=20, stop_on=STATE_LINE)
    uboot = harness.boot_uboot_efi(harness.image(), bootargs="efi=debug", swtpm=True, timeout=20, stop_on=STATE_LINE)
    for r in (edk2, uboot):
        assert r.stopped, r.describe()
        assert "Unable to find TPMv2 device" not in r.console, r.describe()
        assert "Failed to measure data" not in r.console, r.describe()
