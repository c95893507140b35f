"""The demo payload alone, entered by QEMU's loader like a kernel on every
core generation the image supports: the report the image tests rely on
must be right before it can judge the image."""
import pytest

import harness

# (name, machine, cpu, hyp, mode, boot data, console)
CASES = [
    ("virt_a15", "virt", "cortex-a15", False, "svc", "fdt", "pl011@0x09000000"),
    ("virt_a7_hyp", "virt", "cortex-a7", True, "hyp", "fdt", "pl011@0x09000000"),
    ("vexpress_a9", "vexpress-a9", None, False, "svc", "atags", "semihosting"),
    ("versatilepb_sa1100", "versatilepb", "sa1100", False, "svc", "atags", "semihosting"),
    ("versatilepb_arm926", "versatilepb", "arm926", False, "svc", "atags", "semihosting"),
]


@pytest.mark.parametrize("machine, cpu, hyp, mode, boot_data, console", [c[1:] for c in CASES],
                         ids=[c[0] for c in CASES])
def test_payload_alone(machine, cpu, hyp, mode, boot_data, console):
    for variant in ("demo", "pad1m"):
        r = harness.boot_kernel(harness.payload(variant), machine=machine, cpu=cpu, hyp=hyp, timeout=10)
        ram = harness.MACHINES[machine]["ram"]
        harness.check_kernel_entry(r, r1=harness.MACHINES[machine]["mach_type"], mode=mode,
                                   pc=ram + 0x10000, boot_data=boot_data, masks="aif")
        assert r.report["console"] == console, r.describe()
        assert r.powered_off, r.describe()
        if boot_data == "atags":
            assert r.report.int("r2") == ram + 0x100, r.describe()


def test_payload_reports_a_whole_long_command_line():
    # The longest command line the UEFI road passes on (1023 bytes), with
    # bytes the payload must escape: the value comes back whole.
    cmdline = ("console=ttyAMA0 \\ \t" + "x" * 2000)[:1023]
    r = harness.boot_kernel(harness.payload(), machine="virt", append=cmdline, timeout=10)
    assert r.powered_off, r.describe()
    assert harness.unescape(r.report["chosen.bootargs"]) == cmdline.encode(), r.describe()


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


# --- the payload's UEFI report, against a fixture of known tables --------
#
# A devicetree whose /chosen names a memory map and a system table that this
# test lays out in RAM itself, so every line the payload prints can be
# compared with what it should be (the real firmware's tables change from
# build to build).
import os  # noqa: E402
import struct  # noqa: E402
import subprocess  # noqa: E402
import uuid  # noqa: E402

BLOB = 0x46000000
RT_REGION = 0x46100000
RT_VIRT = 0x20000000
DESC_SIZE = 48
UNKNOWN_GUID = "01234567-89ab-cdef-0123-456789abcdef"


def _guid_bytes(text):
    return uuid.UUID(text).bytes_le


def _fixture(bad=False):
    """(blob bytes, expected values, system table address, map start, map size)."""
    blob = bytearray(RT_REGION + 0x10000 - BLOB)

    def put(addr, data):
        blob[addr - BLOB:addr - BLOB + len(data)] = data

    rt = 1 << 63
    end = 0x48000000
    descs = [
        (7, 0x40000000, 0, (BLOB - 0x40000000) // 4096, 0xF),
        (2, BLOB, 0, (RT_REGION - BLOB) // 4096, 0xF),
        (6, RT_REGION, RT_VIRT, 0x10, rt | 0xF),
        (7, RT_REGION + 0x10000, 0, (end - RT_REGION - 0x10000) // 4096, 0xF),
    ]
    desc_bytes = b"".join(struct.pack("<IIQQQQ", t, 0, p, v, n, a).ljust(DESC_SIZE, b"\xee")
                          for t, p, v, n, a in descs)
    map_size = len(desc_bytes)
    put(BLOB, struct.pack("<IIIII4x", map_size, DESC_SIZE, 1, 0x1234, map_size + 32 * DESC_SIZE) + desc_bytes)

    cpu_state = (0x600001D3, 0x00C5187D, 0x600001D3, 0x00C50878)
    put(BLOB + 0x1000, struct.pack("<4I", *cpu_state))
    initrd_data = bytes((i * 7 + 3) & 0xFF for i in range(0x1234))
    initrd_base = 0x50000000 if bad else BLOB + 0x10000
    put(BLOB + 0x10000, initrd_data)
    put(BLOB + 0x1100, struct.pack("<II", initrd_base, len(initrd_data)))
    seed = bytes(range(0x40, 0x60))
    put(BLOB + 0x1200, struct.pack("<I", len(seed)) + seed)
    put(BLOB + 0x1300, bytes(16))
    display = bytearray(64)
    display[0x0F] = 0x70
    struct.pack_into("<HHHII", display, 0x12, 800, 600, 32, 0x7C447000, 0x300000)
    struct.pack_into("<H8B", display, 0x24, 3200, 8, 16, 8, 8, 8, 0, 8, 24)
    struct.pack_into("<H", display, 0x32, 1)
    struct.pack_into("<I", display, 0x36, 1)
    put(BLOB + 0x1400, bytes(display))
    tpm_data = bytes((i * 13) & 0xFF for i in range(300))
    tpm_size = 0x7FFFFFF0 if bad else len(tpm_data)
    put(BLOB + 0x2000, struct.pack("<IIB", tpm_size, 0, 2) + tpm_data)

    vendor_virt = RT_VIRT + 0x200
    put(RT_REGION + 0x200, "Fake\0".encode("utf-16-le"))
    tables = [
        (harness.GUIDS["cpu-state"], BLOB + 0x1000),
        (harness.GUIDS["initrd"], BLOB + 0x1100),
        (harness.GUIDS["random-seed"], BLOB + 0x1200),
        (harness.GUIDS["memreserve"], BLOB + 0x1300),
        (harness.GUIDS["display"], BLOB + 0x1400),
        (harness.GUIDS["tpm-log"], BLOB + 0x2000),
        (harness.GUIDS["boot-memmap"], BLOB),
        (UNKNOWN_GUID, RT_VIRT + 0x800),  # a virtual pointer into the runtime region
    ]
    put(RT_REGION + 0x400, b"".join(_guid_bytes(g) + struct.pack("<I", p) for g, p in tables))
    st = bytearray(72)
    struct.pack_into("<QIIII", st, 0, 0x5453595320494249, 0x20046, 72, 0, 0)
    struct.pack_into("<II", st, 24, vendor_virt, 0x10000)
    struct.pack_into("<II", st, 64, len(tables), RT_VIRT + 0x400)
    put(RT_REGION, bytes(st))
    expected = dict(descs=descs, map_size=map_size, cpu_state=cpu_state, initrd=(initrd_base, initrd_data),
                    seed=seed, display=bytes(display), tpm=tpm_data, tables=tables,
                    desc_bytes=desc_bytes)
    return bytes(blob), expected, RT_REGION, BLOB + 24, map_size


def _fixture_dtb(tmp, st, start, size):
    dtb = harness.dump_dtb(tmp)
    dts = subprocess.run(["dtc", "-q", "-I", "dtb", "-O", "dts", dtb], check=True, stdout=subprocess.PIPE,
                         text=True).stdout
    dts += f"""
/ {{ chosen {{
    orvek,uefi-system-table = /bits/ 64 <{st:#x}>;
    orvek,uefi-mmap-start = /bits/ 64 <{start:#x}>;
    orvek,uefi-mmap-size = <{size:#x}>;
    orvek,uefi-mmap-desc-size = <{DESC_SIZE}>;
    orvek,uefi-mmap-desc-ver = <1>;
}}; }};
"""
    src = os.path.join(tmp, "fixture.dts")
    with open(src, "w") as f:
        f.write(dts)
    out = os.path.join(tmp, "fixture.dtb")
    subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", out, src], check=True)
    return out


def _boot_fixture(bad):
    harness.require("dtc")
    with harness.workdir() as tmp:
        blob, exp, st, start, size = _fixture(bad)
        path = os.path.join(tmp, "blob.bin")
        with open(path, "wb") as f:
            f.write(blob)
        dtb = _fixture_dtb(tmp, st, start, size)
        r = harness.boot_kernel(harness.payload(), dtb=dtb, loads=[(path, BLOB)], append="quiet x=1",
                                timeout=10)
        return r, exp


def test_payload_uefi_report_from_fixture():
    r, exp = _boot_fixture(bad=False)
    assert r.powered_off, r.describe()
    u = harness.parse_uefi(r)
    assert u.present and not u.errors, r.describe()
    assert r.report["chosen.bootargs"] == "quiet x=1"
    assert u.chosen_properties[-5:] == ["orvek,uefi-system-table", "orvek,uefi-mmap-start", "orvek,uefi-mmap-size",
                                        "orvek,uefi-mmap-desc-size", "orvek,uefi-mmap-desc-ver"], r.describe()
    assert u.chosen == {"uefi-system-table": RT_REGION, "uefi-mmap-start": BLOB + 24,
                        "uefi-mmap-size": exp["map_size"], "uefi-mmap-desc-size": DESC_SIZE,
                        "uefi-mmap-desc-ver": 1}
    assert u.mmap_header == (exp["map_size"], DESC_SIZE, 1, 0x1234, exp["map_size"] + 32 * DESC_SIZE)
    assert [(d.type, d.phys, d.virt, d.pages, d.attr) for d in u.descriptors] == exp["descs"]
    assert u.mmap_crc == harness.crc32(exp["desc_bytes"])
    assert [(d.phys, d.virt) for d in u.runtime_descriptors] == [(RT_REGION, RT_VIRT)]
    rep = r.report
    assert rep["st.signature-ok"] == "yes" and rep["st.fw-vendor"] == "Fake", r.describe()
    assert rep["st.config-table"] == f"{RT_VIRT + 0x400:#010x} {RT_REGION + 0x400:#010x} translated"
    # Physical pointers stay; the virtual one is translated through the map.
    want = [(g, p, RT_REGION + 0x800 if p >= RT_VIRT and p < RT_VIRT + 0x10000 else p) for g, p in exp["tables"]]
    assert u.config == want, r.describe()
    assert u.cpu_state == exp["cpu_state"]
    base, data = exp["initrd"]
    assert u.initrd == (base, len(data), harness.crc32(data))
    assert u.random_seed == exp["seed"]
    assert u.memreserve == bytes(16)
    assert u.display["raw"] == exp["display"] and (u.display["width"], u.display["height"]) == (800, 600)
    assert u.tpm_log == {"size": len(exp["tpm"]), "final_preboot": 0, "format": 2, "data": exp["tpm"]}
    assert u.boot_memmap == u.mmap_header


def test_payload_uefi_report_survives_bad_pointers():
    # An initrd outside RAM and a TPM log size near 2 GiB: reported as errors,
    # nothing read there, and the payload still reaches its power-off.
    r, _ = _boot_fixture(bad=True)
    assert r.powered_off, r.describe()
    errors = harness.parse_uefi(r).errors
    assert "initrd data outside the memory map" in errors, r.describe()
    assert "tpm-log data outside the memory map" in errors, r.describe()


def test_expected_virtual_map_helper():
    # The helper UEFI tests judge the runtime map with: regions in map order,
    # 64 KiB offsets kept, 2 MiB placement only for 2 MiB-aligned regions of
    # at least 2 MiB; identity with novamap; non-runtime regions ignored.
    rt = harness.EFI_MEMORY_RUNTIME
    descs = [harness.Descriptor(5, 0x8F000000, 0, 512, rt), harness.Descriptor(7, 0x40000000, 0, 9, 0),
             harness.Descriptor(6, 0x8F401000, 0, 1, rt), harness.Descriptor(6, 0x8F410000, 0, 2, rt),
             harness.Descriptor(5, 0x8F600000, 0, 256, rt), harness.Descriptor(6, 0x9FE00000, 0, 768, rt)]
    assert harness.expected_virtual_map(descs) == [
        (0x8F000000, 0x20000000), (0x8F401000, 0x20201000), (0x8F410000, 0x20210000),
        (0x8F600000, 0x20220000), (0x9FE00000, 0x20400000)]
    assert harness.expected_virtual_map(descs, novamap=True) == [
        (d.phys, d.phys) for d in descs if d.runtime]
