"""`./orvek boot` as a user runs it: the console streamed to stdout, exit
status 0 when the machine powers off, non-zero when it does not in time."""
import os
import subprocess
import sys

import harness

ORVEK = os.path.join(harness.ROOT, "orvek")


def _orvek(*args, timeout=60):
    return subprocess.run([sys.executable, ORVEK, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, timeout=timeout)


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
    res = _orvek("boot", "/nonexistent/image.img")
    assert res.returncode != 0 and "no such file" in res.stderr, res.stderr
    res = _orvek("boot", harness.image(), "--firmware", "edk2", "--hyp")
    assert res.returncode != 0 and "HYP" in res.stderr, res.stderr
