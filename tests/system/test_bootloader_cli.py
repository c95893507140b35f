"""`./orvek boot` as a user runs it: the console streamed to stdout, exit
status 0 when the machine powers off, non-zero when it does not in time."""
import os
import sys

import harness

ORVEK = os.path.join(harness.ROOT, "orvek")


def _orvek(*args, timeout=60):
    return harness.run_tool([sys.executable, ORVEK, *args], timeout=timeout)


def test_boot_command_streams_and_exits_zero():
    for extra in ([], ["--machine", "versatilepb", "--cpu", "arm926"], ["--loader", "uboot", "--hyp"]):
        res = _orvek("boot", harness.image(), "--timeout", "20", *extra)
        assert res.returncode == 0, (extra, res.stdout, res.stderr)
        rep = harness.parse_report(res.stdout)
        assert rep.complete and rep["checksum"] == "ok", (extra, res.stdout)


def test_boot_command_times_out_non_zero():
    # A kernel that never powers off: one branch to itself.
    with harness.workdir() as tmp:
        kernel = os.path.join(tmp, "spin.bin")
        with open(kernel, "wb") as f:
            f.write(b"\xfe\xff\xff\xea")
        img = harness.image(payload_file=kernel)
        res = _orvek("boot", img, "--timeout", "1")
        assert res.returncode != 0, res.stdout
        assert "timed out" in res.stdout, res.stdout


def test_boot_command_refuses_bad_arguments():
    # Each refused before anything boots, with a message, never ignored.
    img = harness.image()
    cases = [
        (["/nonexistent/image.img"], "no such file"),
        ([img, "--firmware", "edk2", "--hyp"], "HYP"),
        ([img, "--loader", "uboot", "--machine", "vexpress-a9"], "virt only"),
        ([img, "--firmware", "edk2", "--removable", "--append", "x"], "--append"),
        ([img, "--removable"], "need --firmware"),
        ([img, "--firmware", "uboot-efi", "--machine", "vexpress-a9"], "virt only"),
    ]
    for args, text in cases:
        res = _orvek("boot", *args, "--timeout", "5")
        assert res.returncode == 1 and text in res.stderr, (args, res.stdout, res.stderr)
        assert "orvek-payload" not in res.stdout, (args, res.stdout)


def test_boot_command_uefi_roads():
    # The firmware options of the command: EDK2 with -kernel and the command
    # line, U-Boot's bootefi in HYP, EDK2 from a FAT volume.
    with harness.workdir() as tmp:
        esp = os.path.join(tmp, "esp")
        os.makedirs(esp)
        with open(os.path.join(esp, "note.txt"), "w") as f:
            f.write("on the volume\n")
        cases = [
            (["--firmware", "edk2", "--append", "a b=c"], "svc", "a b=c"),
            (["--firmware", "uboot-efi", "--hyp", "--append", "x"], "hyp", "x"),
            (["--firmware", "edk2", "--esp", esp, "--removable"], "svc", None),
        ]
        for extra, mode, cmdline in cases:
            res = _orvek("boot", harness.image(), "--timeout", "30", *extra)
            assert res.returncode == 0, (extra, res.stdout[-3000:], res.stderr)
            rep = harness.parse_report(harness.strip_ansi(res.stdout))
            assert rep.complete and rep["checksum"] == "ok" and rep["mode"] == mode, (extra, res.stdout[-3000:])
            assert rep["r1"] == "0xffffffff" and rep.get("road") == "uefi", (extra, res.stdout[-3000:])
            assert rep.get("chosen.bootargs") == cmdline, (extra, res.stdout[-3000:])
