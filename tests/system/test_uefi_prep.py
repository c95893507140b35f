"""What the UEFI road prepares for the kernel, seen through the demo
payload's report under real firmware: the initial RAM disk (EDK2's LoadFile2
provider for -initrd, "initrd=" files on the boot volume under EDK2's shell and U-Boot), the random
seed (virtio-rng, the "RandomSeed" variable), the display record (ramfb and
the video=efifb: requests) and the TPM event log with its measurements
(swtpm)."""
import hashlib
import os
import re
import struct
import zlib

import harness

EV_EVENT_TAG = 6
LOAD_OPTIONS_EVENT_ID = 0x8F3B22ED
DIGEST_SIZES = {0x0004: 20, 0x000B: 32, 0x000C: 48, 0x000D: 64, 0x0012: 32}
SHA256 = 0x000B


def _payload_bytes(n, seed):
    out = bytearray()
    x = seed
    while len(out) < n:
        x = (x * 1103515245 + 12345) & 0xFFFFFFFF
        out += struct.pack("<I", x)
    return bytes(out[:n])


def _file(tmp, name, data):
    path = os.path.join(tmp, name)
    with open(path, "wb") as f:
        f.write(data)
    return path


def _edk2(**kw):
    kw.setdefault("timeout", 30)
    return harness.boot_edk2(harness.image(), **kw)


def _uefi(r):
    u = harness.parse_uefi(r)
    assert u.present and r.report.complete, "the UEFI road did not reach the kernel\n" + r.describe()
    assert not u.errors, f"payload errors {u.errors}\n" + r.describe()
    return u


def _kernel_destination(r):
    return r.report.int("pc")


def _hard_limit(r):
    return ((_kernel_destination(r) & ~0x3FFFFF) + 0x20000000) & 0xFFFFFFFF


def _descriptor_of(u, address):
    for d in u.descriptors:
        if d.phys <= address < d.phys + d.pages * 4096:
            return d
    return None


# ---------------------------------------------------------------------------
# Initial RAM disk


def test_edk2_initrd_from_the_load_file2_provider():
    with harness.workdir() as tmp:
        data = _payload_bytes(300 * 1024 + 123, 1)
        r = _edk2(initrd=_file(tmp, "initrd.img", data), append="console=ttyAMA0")
    u = _uefi(r)
    assert "EFI stub: Loaded initrd from ORVEK_EFI_INITRD_MEDIA_GUID device path" in r.console, r.describe()
    assert u.initrd is not None, r.describe()
    base, size, crc = u.initrd
    assert size == len(data) and crc == zlib.crc32(data), (hex(base), size, crc, r.describe())
    assert base % 4096 == 0 and base + size <= _hard_limit(r), (hex(base), hex(_hard_limit(r)))
    d = _descriptor_of(u, base)
    assert d is not None and d.type == 2, f"initrd pages not EfiLoaderData: {d}"
    assert "Loaded initrd from command line option" not in r.console


def test_edk2_noinitrd_leaves_no_table():
    with harness.workdir() as tmp:
        path = _file(tmp, "initrd.img", _payload_bytes(8192, 2))
        r = _edk2(initrd=path, append="noinitrd")
    u = _uefi(r)
    assert u.initrd is None and u.table("initrd") is None, r.describe()
    assert "Loaded initrd" not in r.console


def _expect_joined(r, first, second):
    u = _uefi(r)
    assert "EFI stub: Loaded initrd from command line option" in r.console, r.describe()
    assert u.initrd is not None, r.describe()
    base, size, crc = u.initrd
    assert size == len(first) + len(second) and crc == zlib.crc32(first + second), r.describe()
    assert base + size <= _hard_limit(r)
    assert "Measured initrd" not in r.console


def test_edk2_initrd_files_on_the_boot_volume_are_joined_in_order():
    a, b = _payload_bytes(5000, 3), _payload_bytes(70000, 4)
    r = harness.boot_edk2_shell(harness.image(), args="initrd=b.img foo=bar initrd=\\dir\\a.img",
                                esp={"b.img": b, "dir/a.img": a})
    _expect_joined(r, b, a)


def test_uboot_initrd_files_are_joined_in_order():
    a, b = _payload_bytes(4096, 6), _payload_bytes(1, 7)
    r = harness.boot_uboot_efi(harness.image(), bootargs="initrd=/a.img initrd=b.img",
                               esp={"b.img": b, "a.img": a}, timeout=30)
    _expect_joined(r, a, b)


# ---------------------------------------------------------------------------
# Random seed


def test_edk2_virtio_rng_gives_a_32_byte_seed():
    r = _edk2(rng=True)
    u = _uefi(r)
    assert u.random_seed is not None and len(u.random_seed) == 32, r.describe()
    assert u.random_seed != bytes(32)


def test_edk2_no_rng_and_no_variable_means_no_seed_table():
    u = _uefi(_edk2())
    assert u.table("random-seed") is None


def test_edk2_random_seed_variable_is_appended_then_gone():
    seed_var = bytes(range(0x41, 0x41 + 24))
    image = harness.image()
    with harness.workdir() as tmp:
        vars_file = harness.edk2_vars_copy(os.path.join(tmp, "vars.fd"))
        # The shell's startup script sets the variable, then starts the image;
        # a key at the countdown skips the rest of it.
        nsh = ("setvar RandomSeed -guid 1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b -bs -rt -nv ="
               + seed_var.hex() + "\r\nfs0:\r\norvek.efi\r\n").encode()
        first = harness.boot_edk2(esp={"startup.nsh": nsh, "orvek.efi": image}, vars_file=vars_file,
                                  rng=True, input=[("in 4 seconds", "x")], timeout=40)
        u = _uefi(first)
        assert u.random_seed is not None and len(u.random_seed) == 32 + len(seed_var), first.describe()
        assert u.random_seed[32:] == seed_var
        # The same variable store again: the variable was deleted, the RNG is left.
        second = harness.boot_edk2(image, vars_file=vars_file, rng=True, timeout=30)
        u2 = _uefi(second)
        assert u2.random_seed is not None and len(u2.random_seed) == 32, second.describe()
        assert u2.random_seed != u.random_seed[:32]


# ---------------------------------------------------------------------------
# Display record


MODE_LINE = re.compile(r"^Mode +(\d+) ([* ])([- ]): Resolution (\d+)x(\d+)-(\w*)$", re.M)


def _ramfb(append=None, **kw):
    r = _edk2(ramfb=True, append=append, **kw)
    return r, _uefi(r)


def _listing(console):
    return [(int(n), mark == "*", use == "-", int(w), int(h), fmt)
            for n, mark, use, w, h, fmt in MODE_LINE.findall(console)]


def test_edk2_ramfb_display_record():
    r, u = _ramfb()
    d = u.display
    assert d is not None, r.describe()
    assert (d["display_type"], d["fixed_one"], d["flags"], d["base_high"]) == (0x70, 1, 1, 0)
    assert (d["width"], d["height"]) == (800, 600)
    # ramfb is BGRX at 32 bits per pixel with no padding at line ends.
    assert (d["depth"], d["line_length"], d["frame_size"]) == (32, 3200, 3200 * 600)
    assert (d["red_size"], d["red_pos"], d["green_size"], d["green_pos"], d["blue_size"], d["blue_pos"],
            d["reserved_size"], d["reserved_pos"]) == (8, 16, 8, 8, 8, 0, 8, 24)
    assert d["base_low"] != 0 and d["raw"][:15] == bytes(15)


def test_edk2_blt_only_display_leaves_no_record():
    # virtio-gpu offers a graphics output without a framebuffer.
    r = _edk2(devices=["virtio-gpu-pci"])
    u = _uefi(r)
    assert u.table("display") is None and u.display is None, r.describe()


def test_edk2_ramfb_list_then_requests():
    # The listing, ended at once by a key on the serial console.
    r, u = _ramfb(append="video=efifb:list", input=[("Press any key to continue", "x")])
    assert "Available graphics modes are 0-" in r.console, r.describe()
    assert "Press any key to continue (or wait 10 seconds)" in r.console
    modes = _listing(r.console)
    assert modes and [m for m in modes if m[1]], r.console
    current = next(m for m in modes if m[1])
    assert (u.display["width"], u.display["height"]) == (current[3], current[4])  # unchanged

    usable = [m for m in modes if not m[2]]
    largest = max(usable, key=lambda m: (m[3] * m[4], -m[0]))
    other = next(m for m in usable if (m[3], m[4]) != (current[3], current[4]))
    cases = [
        (f"video=efifb:{other[3]}x{other[4]}", (other[3], other[4])),
        ("video=efifb:auto", (largest[3], largest[4])),
        (f"video=efifb:mode={other[0]}", (other[3], other[4])),
    ]
    for append, want in cases:
        r2, u2 = _ramfb(append=append)
        d = u2.display
        assert d is not None and (d["width"], d["height"]) == want, (append, r2.describe())
        assert d["line_length"] == d["width"] * 4 and d["frame_size"] == d["line_length"] * d["height"]
        assert "ERROR" not in r2.console, r2.describe()


def test_edk2_list_without_a_key_goes_on_after_the_timeout():
    r, u = _ramfb(append="video=efifb:list", timeout=45)
    assert u.display is not None and r.seconds >= 10, r.describe()


# ---------------------------------------------------------------------------
# TPM event log


def _tcg2_events(log):
    """(pcr, type, {alg: digest}, data) of each event of a crypto-agile log."""
    pcr, etype = struct.unpack_from("<II", log, 0)
    hsize = struct.unpack_from("<I", log, 28)[0]
    spec = log[32:32 + hsize]
    assert spec[:16] == b"Spec ID Event03\0"
    n = struct.unpack_from("<I", spec, 24)[0]
    sizes = dict(struct.unpack_from("<HH", spec, 28 + 4 * i) for i in range(n))
    off = 32 + hsize
    events = []
    while off < len(log):
        pcr, etype, count = struct.unpack_from("<III", log, off)
        o = off + 12
        digests = {}
        for _ in range(count):
            alg = struct.unpack_from("<H", log, o)[0]
            digests[alg] = log[o + 2:o + 2 + sizes[alg]]
            o += 2 + sizes[alg]
        esize = struct.unpack_from("<I", log, o)[0]
        events.append((pcr, etype, digests, log[o + 4:o + 4 + esize]))
        off = o + 4 + esize
    return events


def _check_tpm_log(r, options):
    u = _uefi(r)
    log = u.tpm_log
    assert log is not None and log["format"] == 2, r.describe()
    assert log["size"] == len(log["data"]) and log["size"] > 0
    tagged = [e for e in _tcg2_events(log["data"]) if e[0] == 9 and e[1] == EV_EVENT_TAG]
    ids = [struct.unpack_from("<I", e[3], 0)[0] for e in tagged]
    assert ids.count(LOAD_OPTIONS_EVENT_ID) == 1, tagged
    _, _, digests, data = tagged[ids.index(LOAD_OPTIONS_EVENT_ID)]
    assert data == struct.pack("<II", LOAD_OPTIONS_EVENT_ID, 26) + b"LOADED_IMAGE::LoadOptions\0"
    raw = (options + "\0").encode("utf-16-le")
    assert digests[SHA256] == hashlib.sha256(raw).digest()
    # The RAM disk is measured after the copy was taken: not in this log.
    assert LOAD_OPTIONS_EVENT_ID - 1 not in ids
    return u


def test_edk2_tpm_log_holds_the_load_options_event():
    harness.require("swtpm")
    with harness.workdir() as tmp:
        path = _file(tmp, "initrd.img", _payload_bytes(4096, 5))
        r = _edk2(swtpm=True, initrd=path, append="tpm test options")
    # QEMU's loader in EDK2 adds " initrd=initrd" to the load options it
    # was given with -append when there is an -initrd.
    _check_tpm_log(r, "tpm test options initrd=initrd")
    assert "EFI stub: Measured initrd data into PCR 9" in r.console, r.describe()


def test_uboot_tpm_log_holds_the_load_options_event():
    harness.require("swtpm")
    r = harness.boot_uboot_efi(harness.image(), bootargs="u-boot tpm", swtpm=True, timeout=30)
    _check_tpm_log(r, "u-boot tpm")
