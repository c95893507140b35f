"""The UEFI road to the kernel under real firmware: EDK2 on virt (SVC) and
U-Boot's UEFI (SVC, and HYP with virtualization=on). The demo payload
reports what it was entered with; these tests compare that with what the
road must hand over: the entry convention, the devicetree's "chosen"
properties, the final memory map and the runtime services' virtual map,
devicetree files from a FAT volume, and the PCI bus-master stop."""
import os
import re
import subprocess

import pytest

import harness

OURS = ["orvek,uefi-system-table", "orvek,uefi-mmap-start", "orvek,uefi-mmap-size",
        "orvek,uefi-mmap-desc-size", "orvek,uefi-mmap-desc-ver"]
FAIL_END = "EFI stub: ERROR: Failed to update FDT and exit boot services"


@pytest.fixture(scope="module", autouse=True)
def prepare():
    harness.image()


def expected_virtual(descriptors):
    """The virtual addresses of the runtime regions, in map order."""
    next_free = 0x20000000
    out = []
    for d in descriptors:
        if not d.runtime:
            continue
        offset = d.phys % 0x10000
        size = d.pages * 4096 + offset
        align = 0x200000 if d.phys % 0x200000 == 0 and size >= 0x200000 else 0x10000
        next_free = ((next_free - 1) | (align - 1)) + 1
        out.append(next_free + offset)
        next_free += size
    return out


def check_road(r, cmdline, mode="svc", novamap=False):
    """Entry convention, tree and final map of one boot; returns the UEFI report."""
    harness.check_kernel_entry(r, r1=0xFFFFFFFF, mode=mode, boot_data="fdt")
    rep = r.report
    u = harness.parse_uefi(r)
    assert u.present, r.describe()
    assert not u.errors, r.describe()
    props = u.chosen_properties
    for p in OURS:
        assert props.count(p) == 1, (p, props, r.describe())
    if cmdline:
        # The converted load options; a shell adds the program's name first.
        bootargs = harness.unescape(rep["chosen.bootargs"])
        assert bootargs == cmdline.encode() or bootargs.endswith(b" " + cmdline.encode()), r.describe()
    else:
        assert "bootargs" not in props, r.describe()
    assert rep.int("fdt-rsv") == 0, r.describe()

    # The map properties name the installed final map.
    memmap = u.table("boot-memmap")
    assert memmap is not None, r.describe()
    assert u.chosen["uefi-mmap-start"] == memmap + 24, r.describe()
    map_size, desc_size, desc_ver, _key, buff_size = u.mmap_header
    assert u.boot_memmap == u.mmap_header, r.describe()
    assert u.chosen["uefi-mmap-size"] == map_size <= buff_size, r.describe()
    assert u.chosen["uefi-mmap-desc-size"] == desc_size, r.describe()
    assert u.chosen["uefi-mmap-desc-ver"] == desc_ver == 1, r.describe()
    assert len(u.descriptors) == map_size // desc_size, r.describe()
    assert rep["st.signature-ok"] == "yes", r.describe()

    runtime = u.runtime_descriptors
    assert runtime, r.describe()
    if novamap:
        assert all(d.virt == d.phys for d in runtime), r.describe()
    else:
        assert [d.virt for d in runtime] == expected_virtual(u.descriptors), r.describe()
    return u


# --- EDK2 -----------------------------------------------------------------

def _qemu_chosen(tmp, *args):
    """Property names of /chosen in QEMU's own tree for virt."""
    dumped = os.path.join(tmp, "qemu.dtb")
    subprocess.run([harness.QEMU, "-M", f"virt,dumpdtb={dumped}", "-cpu", "cortex-a15", "-nic", "none",
                    "-display", "none", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    dts = subprocess.run(["dtc", "-q", "-I", "dtb", "-O", "dts", dumped], check=True,
                         stdout=subprocess.PIPE, text=True).stdout
    body = dts.split("chosen {", 1)[1].split("};", 1)[0]
    return {line.strip().split(" ")[0].rstrip(";") for line in body.splitlines() if line.strip()}


def test_edk2_enters_kernel_with_tree_and_map():
    cmdline = "console=ttyAMA0 root=/dev/vda"
    r = harness.boot_edk2(harness.image(), append=cmdline, timeout=30)
    u = check_road(r, cmdline)
    # QEMU's tree as the firmware passed it on, plus our properties.
    with harness.workdir() as tmp:
        qemu = _qemu_chosen(tmp, "-m", "1024", "-kernel", harness.image(), "-append", cmdline)
    assert set(u.chosen_properties) == qemu | set(OURS), (qemu, u.chosen_properties)
    assert "EFI stub: Using DTB from configuration table" in r.console, r.describe()
    assert "EFI stub: Exiting boot services..." in r.console, r.describe()
    assert r.powered_off, r.describe()


def test_edk2_without_command_line_has_five_properties():
    r = harness.boot_edk2(harness.image(), timeout=30)
    u = check_road(r, "")
    assert len([p for p in u.chosen_properties if p.startswith("orvek,")]) == 5, r.describe()


def test_edk2_novamap_keeps_physical_addresses():
    r = harness.boot_edk2(harness.image(), append="efi=novamap", timeout=30)
    check_road(r, "efi=novamap", novamap=True)


class _ReadAtEnd:
    """A console stream that, once the payload prints its last line, reads
    the root port's command register through QEMU's monitor (the VM is
    still up then)."""

    def __init__(self, sock):
        self.sock, self.seen, self.command = sock, "", None

    def write(self, text):
        self.seen += text
        if self.command is None and "orvek-payload: end=" in self.seen:
            self.command = _monitor_read16(self.sock, ROOT_PORT_COMMAND)

    def flush(self):
        pass


# virt's PCIe configuration space (ECAM) and the command register of the
# root port at 00:01.0.
ROOT_PORT_COMMAND = 0x3F000000 + (1 << 15) + 4


def _monitor_read16(sock_path, address):
    import json
    import socket
    with socket.socket(socket.AF_UNIX) as s:
        s.settimeout(15)  # QEMU answers late on a loaded machine
        s.connect(sock_path)
        f = s.makefile("rw")

        def message(want, what):
            # The payload powers off while we talk: its SHUTDOWN and STOP
            # events may come at any point, even before the greeting.
            while True:
                line = f.readline()
                if not line:
                    raise RuntimeError(f"QMP closed before {what}")
                msg = json.loads(line)
                if "event" not in msg:
                    break
            if want not in msg:
                raise RuntimeError(f"QMP {what}: {msg}")
            return msg

        message("QMP", "the greeting")
        for cmd in ({"execute": "qmp_capabilities"},
                    {"execute": "human-monitor-command",
                     "arguments": {"command-line": f"xp /1hx {address:#x}"}}):
            f.write(json.dumps(cmd) + "\n")
            f.flush()
            reply = message("return", f"reply to {cmd['execute']}")
    return int(reply["return"].split(":")[1].split()[0], 16)


def test_edk2_pci_dma_stop_clears_bridge_bus_master():
    # A virtio device behind a PCIe root port, whose driver has turned bus
    # mastering on along its path.
    results = {}
    for opt in ("efi=disable_early_pci_dma", "console=ttyAMA0"):
        with harness.workdir() as tmp:
            mon = os.path.join(tmp, "qmp.sock")
            stream = _ReadAtEnd(mon)
            r = harness.boot_edk2(harness.image(), append=opt,
                                  devices=["pcie-root-port,id=rp1,bus=pcie.0,chassis=1,addr=0x1",
                                           "virtio-rng-pci,bus=rp1"],
                                  extra=["-no-shutdown", "-qmp", f"unix:{mon},server=on,wait=off"],
                                  stream=stream, stop_on="orvek-payload: end=", timeout=30)
            harness.check_kernel_entry(r, r1=0xFFFFFFFF, mode="svc")
            assert r.stream_error is None, f"monitor read failed: {r.stream_error!r}"
            results[opt] = stream.command
    assert results["console=ttyAMA0"] is not None and results["console=ttyAMA0"] & 0x4, results
    assert results["efi=disable_early_pci_dma"] is not None, results
    assert not results["efi=disable_early_pci_dma"] & 0x4, results


# --- U-Boot's UEFI ------------------------------------------------------------

def test_uboot_efi_svc_and_hyp():
    # U-Boot offers no PCI I/O handles: the bus-master stop finds nothing
    # and says nothing.
    cmdline = "console=ttyAMA0 efi=disable_early_pci_dma"
    for hyp, mode in ((False, "svc"), (True, "hyp")):
        r = harness.boot_uboot_efi(harness.image(), bootargs=cmdline, hyp=hyp, timeout=20)
        check_road(r, cmdline, mode=mode)
        assert "PCI" not in harness.strip_ansi(r.console), r.describe()


def _dtc(source, out):
    subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", out, source], check=True)


def _board_dtb(tmp, extra_chosen="", reservations=3):
    """QEMU's own tree for virt with reservations and a placeholder of the
    wrong length in /chosen, as a board file might carry them."""
    dumped = os.path.join(tmp, "virt.dtb")
    subprocess.run([harness.QEMU, "-M", f"virt,dumpdtb={dumped}", "-cpu", "cortex-a15", "-nic", "none",
                    "-display", "none"], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    dts = subprocess.run(["dtc", "-q", "-I", "dtb", "-O", "dts", dumped], check=True,
                         stdout=subprocess.PIPE, text=True).stdout
    rsv = "".join(f"/memreserve/ {0x48000000 + i * 0x100000:#x} 0x1000;\n" for i in range(reservations))
    dts = dts.replace("/dts-v1/;", "/dts-v1/;\n" + rsv, 1)
    dts = dts.replace("chosen {", "chosen {\n\t\torvek,uefi-mmap-start = <0x1>;\n\t\tboard,mark = \"kept\";\n"
                      + extra_chosen, 1)
    src = os.path.join(tmp, "board.dts")
    with open(src, "w") as f:
        f.write(dts)
    out = os.path.join(tmp, "board.dtb")
    _dtc(src, out)
    with open(out, "rb") as f:
        return f.read()


def test_uboot_efi_dtb_file_from_fat_volume():
    with harness.workdir() as tmp:
        board = _board_dtb(tmp)
        cmdline = "dtb=/dtbs/board.dtb"
        r = harness.boot_uboot_efi(harness.image(), bootargs=cmdline, esp={"dtbs/board.dtb": board}, timeout=20)
        u = check_road(r, cmdline)
        assert "EFI stub: Using DTB from command line" in r.console, r.describe()
        assert "board,mark" in u.chosen_properties, r.describe()


def test_edk2_shell_dtb_file_from_own_volume():
    with harness.workdir() as tmp:
        board = _board_dtb(tmp)
        r = harness.boot_edk2_shell(harness.image(), args="dtb=board.dtb", esp={"board.dtb": board})
        u = check_road(r, "dtb=board.dtb")
        assert "EFI stub: Using DTB from command line" in harness.strip_ansi(r.console), r.describe()
        assert "board,mark" in u.chosen_properties, r.describe()


# EDK2's path of the (unpartitioned) FAT disk on virt's last virtio-mmio slot.
EDK2_DISK = "VenHw(837DCA9E-E874-4D82-B29A-23FE0E23D1E2,003E000A00000000)"


def test_edk2_dtb_by_device_path():
    # Started from the shell (every device connected). The name given after
    # the device path is no file of the image's own volume, so only the
    # device-path route can find it.
    with harness.workdir() as tmp:
        board = _board_dtb(tmp)
        esp = {"dtbs/board.dtb": board}
        cmdline = f"dtb={EDK2_DISK}/\\dtbs\\board.dtb"
        r = harness.boot_edk2_shell(harness.image(), args=cmdline, esp=esp)
        u = check_road(r, cmdline)
        assert "EFI stub: Using DTB from command line" in harness.strip_ansi(r.console), r.describe()
        assert "board,mark" in u.chosen_properties, r.describe()

        # A path that ends at the disk names no file.
        r = harness.boot_edk2_shell(harness.image(), args=f"dtb={EDK2_DISK}", esp=esp, stop_on=FAIL_END)
        text = harness.strip_ansi(r.console)
        assert "EFI stub: WARNING: Unexpected device path node type: (7f, ff)\n" \
               "EFI stub: ERROR: Failed to load device tree!\n" + FAIL_END in text, r.describe()


def test_uboot_efi_bad_dtb_files_return_to_firmware():
    with harness.workdir() as tmp:
        board = _board_dtb(tmp)
        cases = [
            ("missing", {}, ["EFI stub: ERROR: Failed to open file: dtbs\\board.dtb",
                             "EFI stub: ERROR: Failed to load device tree!"]),
            ("truncated", {"dtbs/board.dtb": board[:len(board) - 16]},
             ["EFI stub: ERROR: Truncated device tree! foo!",
              "EFI stub: ERROR: Unable to construct new device tree."]),
            ("invalid", {"dtbs/board.dtb": b"\x00" * 64},
             ["EFI stub: ERROR: Device Tree header not valid!",
              "EFI stub: ERROR: Unable to construct new device tree."]),
        ]
        # Headers that pass, blocks that do not: refused before the library
        # moves or walks them (each was a data abort or a hang here).
        for layout in ("rsv_unterminated", "rsv_odd", "struct_off4"):
            cases.append((layout, {"dtbs/board.dtb": harness.relayout_dtb(board, layout)},
                          ["EFI stub: ERROR: Device Tree header not valid!",
                           "EFI stub: ERROR: Unable to construct new device tree."]))
        for what, esp, messages in cases:
            # The stub returns to U-Boot, which is then told to start it again
            # without the option: the kernel window must have been given back,
            # so the second boot places the kernel at the same address.
            again = f"setenv bootargs efi=debug console=ttyAMA0; bootefi {harness.UBOOT_LOAD_ADDR:#x} ${{fdtcontroladdr}}\n"
            r = harness.boot_uboot_efi(harness.image(), bootargs="dtb=dtbs/board.dtb efi=debug", esp=esp,
                                       input=[("## Application failed", ""), ("=> ", again)], timeout=20)
            text = harness.strip_ansi(r.console)
            at = 0
            for m in messages + [FAIL_END]:
                found = text.find(m, at)
                assert found >= 0, (what, m, r.describe())
                at = found + len(m)
            placed = re.findall(r"DEBUG: image addr == (0x[0-9a-f]+)", text)
            assert len(placed) == 2 and placed[0] == placed[1], (what, placed, r.describe())
            check_road(r, "efi=debug console=ttyAMA0")


def test_edk2_shell_refuses_a_dtb_file_without_reservation_terminator():
    # The shell regains control: the stub returned before the exit.
    with harness.workdir() as tmp:
        board = harness.relayout_dtb(_board_dtb(tmp), "rsv_unterminated")
        r = harness.boot_edk2_shell(harness.image(), args="dtb=board.dtb", esp={"board.dtb": board},
                                    stop_on=FAIL_END)
        text = harness.strip_ansi(r.console)
        assert "EFI stub: ERROR: Device Tree header not valid!\n" \
               "EFI stub: ERROR: Unable to construct new device tree.\n" + FAIL_END in text, r.describe()
        assert "Exiting boot services" in text, r.describe()
