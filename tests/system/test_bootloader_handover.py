"""The UEFI hand-over entry called by a test loader in the states real
firmware here never uses: SVC with the MMU off, and HYP with the HYP MMU
off. Both must unpack the payload at the given destination and enter it
with r1 = 0xffffffff and r2 = the devicetree, in SVC resp. HYP."""
import harness

IMAGE_ADDR = 0x41000000
KERNEL_DEST = 0x40208000  # a 2 MiB-aligned base + 0x8000


def _handover(hyp, variant):
    img = harness.image(variant)
    syms = harness.elf_symbols(harness.image_elf(img))
    if "uefi_handover_entry" not in syms:
        harness.skip("the image has no uefi_handover_entry yet")
    ldr = harness.loader("handover", defines={"IMAGE_ADDR": IMAGE_ADDR, "KERNEL_DEST": KERNEL_DEST,
                                              "HANDOVER_OFFSET": syms["uefi_handover_entry"]})
    r = harness.boot_kernel(ldr, hyp=hyp, loads=[(img, IMAGE_ADDR)], timeout=20)
    harness.check_kernel_entry(r, r1=0xFFFFFFFF, r2=0x44000000, mode="hyp" if hyp else "svc", pc=KERNEL_DEST,
                               boot_data="fdt")
    return r


def test_handover_svc_mmu_off():
    for variant in ("demo", "pad8m"):
        r = _handover(False, variant)
        # The masks stay as the caller left them (QEMU enters with all masked).
        assert r.report["masks"] == "aif", r.describe()


def test_handover_hyp_mmu_off():
    for variant in ("demo", "pad8m"):
        _handover(True, variant)
