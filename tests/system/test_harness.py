"""The harness's own reading of a console: every image test trusts it, so a
report it misses or a line it mangles must show up here first."""
import os
import shutil
import signal
import subprocess
import sys
import time
import uuid

import pytest

import harness

# (raw console, text after stripping)
STRIP_CASES = [
    # EDK2 clears the screen and sets its mode right before the image runs;
    # under "quiet" nothing of the stub's comes in between.
    ("\x1b[2J\x1b[01;01H\x1b[=3h\x1b[2J\x1b[01;01Horvek-payload: begin=orvek-demo\r\n",
     "orvek-payload: begin=orvek-demo\n"),
    ("\x1b[0m\x1b[35m\x1b[40mShell>\x1b[1;37;40m x", "Shell> x"),
    ("a\x1b[?25lb\x1b[?25hc", "abc"),             # private-mode parameters
    ("a\x1b[>0cb\x1b[<1;2Mc\x1b[2~d", "abcd"),      # other parameter and final bytes
    ("a\x1b[1 qb", "ab"),                          # an intermediate byte
    ("a\x1b]0;title\x07b\x1b]2;t\x1b\\c", "abc"),   # commands ended by BEL and by ESC \
    ("a\x1b(Bb\x1b)0c\x1b7d\x1b8e\x1bcf\x1b=g\x1b>h", "abcdefgh"),
    ("keep [=3h and ESC-less text\r\n", "keep [=3h and ESC-less text\n"),
]


def test_strip_ansi_sequences():
    for raw, want in STRIP_CASES:
        got = harness.strip_ansi(raw)
        assert got == want, (raw, got, want)


def test_report_read_after_firmware_screen_codes():
    # The fixture above, as a whole report: every line is found, the first
    # included, and a second report (a machine that ran it twice) is not mixed in.
    lines = ["begin=orvek-demo", "r0=0x00000000", "mode=svc", "end=psci-hvc"]
    body = "".join(f"orvek-payload: {line}\r\n" for line in lines)
    raw = "UEFI firmware\r\n\x1b[2J\x1b[01;01H\x1b[=3h\x1b[2J\x1b[01;01H" + body + body.replace("svc", "hyp")
    rep = harness.parse_report(harness.strip_ansi(raw))
    assert rep.complete and rep.pairs == [tuple(line.split("=", 1)) for line in lines], rep


def test_edk2_quiet_report_is_read_from_its_first_line():
    # The real thing: with "quiet" the stub prints nothing, so EDK2's screen
    # codes lie directly before the payload's first line.
    r = harness.boot_edk2(harness.image(), append="quiet", timeout=30)
    assert r.report.get("begin") == "orvek-demo" and r.report.complete, r.describe()
    assert r.report["chosen.bootargs"] == "quiet", r.describe()
    assert r.powered_off, r.describe()


# A gdb session that starts its own QEMU (`target remote | qemu ...`), as
# several tests drive one: what it started ends with it, even on a timeout.


def _processes_with(text):
    """{pid: command line} of the live processes whose command line holds `text`."""
    found = {}
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) == os.getpid():
            continue
        try:
            with open(f"/proc/{name}/cmdline", "rb") as f:
                cmdline = f.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if text in cmdline:  # a zombie's command line is empty
            found[int(name)] = cmdline
    return found


def test_a_timed_out_gdb_run_leaves_no_qemu():
    marker = f"orvek-gdb-timeout-{uuid.uuid4().hex}"
    with harness.workdir() as tmp:
        spin = os.path.join(tmp, "spin.bin")
        with open(spin, "wb") as f:
            f.write(bytes.fromhex("feffffea"))  # b .
        qemu = f"qemu-system-arm -M virt -nic none -display none -kernel {spin} -gdb stdio -S -name {marker}"
        # Attached, then running a kernel that never stops: only the timeout ends it.
        with pytest.raises(subprocess.TimeoutExpired) as timed_out:
            harness.run_gdb([f"target remote | {qemu}", "echo attached\\n", "continue"], timeout=10)
    assert "attached" in (timed_out.value.output or ""), timed_out.value.output
    left = _processes_with(marker)
    assert not left, left


# The run itself: pytest with this directory's conftest.py, started as
# `./orvek test` starts it, over a small test directory of its own.

HERE = os.path.dirname(os.path.abspath(__file__))


def _orvek_test():
    if harness.ROOT not in sys.path:
        sys.path.insert(0, harness.ROOT)
    from tools.orvek_cli import test as orvek_test  # noqa: E402
    return orvek_test


def _tiny_run(tmp, source, filter_text=None, workers=2):
    """The command and environment of a run over `source` as a test module."""
    shutil.copy(os.path.join(HERE, "conftest.py"), tmp)
    with open(os.path.join(tmp, "test_tiny.py"), "w") as f:
        f.write(source)
    report = os.path.join(tmp, "report.xml")
    cmd = _orvek_test().system_command(filter_text, paths=[tmp], workers=workers, report=report)
    # Not a worker of this run: a run of its own, sharing its builds.
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTEST_")}
    env["PYTHONPATH"] = HERE
    return cmd + ["-p", "no:cacheprovider"], env, report


def test_a_filter_that_matches_nothing_fails():
    # A mistyped -k must not pass as a green run of no tests; the same
    # filter that does match counts its test.
    with harness.workdir() as tmp:
        for filter_text, rc, counts in (("no_such_test_name", 5, (0, 1)), ("one", 0, (1, 0))):
            cmd, env, report = _tiny_run(tmp, "def test_one():\n    pass\n", filter_text)
            res = subprocess.run(cmd, cwd=tmp, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                 text=True, timeout=60)
            assert res.returncode == rc, res.stdout
            assert _orvek_test().system_counts(res.returncode, report) == counts, res.stdout


# A test that leaves a process behind, orphaned (its parent ended at once),
# and the test after it, which finds none.
ORPHAN = """
import os
import subprocess
import sys

MARK = "{mark}"


def test_leaves_an_orphan():
    subprocess.run(["sh", "-c", f"{{sys.executable}} -c 'import time; time.sleep(300)' {{MARK}} &"], check=True)


def test_finds_none():
    for name in os.listdir("/proc"):
        try:
            with open(f"/proc/{{name}}/cmdline", "rb") as f:
                assert MARK.encode() not in f.read(), name
        except OSError:
            pass
"""


def test_a_process_a_test_left_ends_with_it():
    mark = f"orvek-orphan-{uuid.uuid4().hex}"
    with harness.workdir() as tmp:
        cmd, env, report = _tiny_run(tmp, ORPHAN.format(mark=mark), workers=0)
        res = subprocess.run(cmd, cwd=tmp, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             text=True, timeout=60)
        assert res.returncode == 0, res.stdout
        assert _orvek_test().system_counts(res.returncode, report) == (2, 0), res.stdout


# A QEMU with its swtpm, a gdb session on a QEMU, a host tool, and a QEMU
# that gdb started itself, each waiting long past the test's patience.
LONG_RUNS = """
import os
import subprocess
import time

import harness


def _spinning_kernel(tmp):
    path = os.path.join(tmp, "spin.bin")
    with open(path, "wb") as f:
        f.write(bytes.fromhex("feffffea"))  # b .
    return path


def test_qemu_and_swtpm():
    with harness.workdir() as tmp:
        harness.boot_kernel(_spinning_kernel(tmp), swtpm=True, timeout=300)


def test_gdb():
    with harness.workdir() as tmp:
        with harness.gdb_boot(harness.boot_kernel, _spinning_kernel(tmp), timeout=300):
            time.sleep(300)


def test_tool():
    harness.run_tool(["sleep", "300"], timeout=300)


def test_gdb_on_a_pipe():
    # QEMU is gdb's child (in a session of its own), not the harness's.
    with harness.workdir() as tmp:
        qemu = f"qemu-system-arm -M virt -nic none -display none -kernel {_spinning_kernel(tmp)} -gdb stdio -S"
        harness.run_gdb([f"target remote | {qemu}", "continue"], timeout=300)
"""

# (signal, sent to the run's process group as a terminal does, or to the
# pytest process alone as `./orvek test` and CI do; workers, 0: none)
INTERRUPTS = [
    ("SIGINT", True, 4),
    ("SIGTERM", False, 4),
    ("SIGHUP", False, 4),
    ("SIGINT", True, 0),
    ("SIGTERM", False, 0),
]


@pytest.mark.parametrize("signame, to_group, workers", INTERRUPTS,
                         ids=[f"{s}-{'group' if g else 'pytest'}-{w}workers" for s, g, w in INTERRUPTS])
def test_an_interrupted_run_leaves_nothing_running(signame, to_group, workers):
    harness.require("swtpm", "gdb-multiarch")
    # In one process only the first test runs.
    want = (["gdb-multiarch"] * 2 + ["qemu-system-arm"] * 3 + ["sleep", "swtpm"] if workers
            else ["qemu-system-arm", "swtpm"])
    with harness.workdir() as tmp:
        cmd, env, _ = _tiny_run(tmp, LONG_RUNS, workers=workers)
        with open(os.path.join(tmp, "log"), "w") as log:
            run = harness._track(subprocess.Popen(cmd, cwd=tmp, env=env, stdin=subprocess.DEVNULL, stdout=log,
                                                  stderr=subprocess.STDOUT, start_new_session=True))
        try:
            deadline = time.monotonic() + 60
            while True:
                below = harness.processes_below(run.pid)
                names = sorted(n for _, _, n in below.values() if n in ("gdb-multiarch", "qemu-system-arm",
                                                                       "sleep", "swtpm"))
                if names == want:
                    break
                assert time.monotonic() < deadline and run.poll() is None, (names, _log(tmp))
                time.sleep(0.1)
            time.sleep(0.5)  # the gdb session attached
            sig = getattr(signal, signame)
            if to_group:
                os.killpg(run.pid, sig)
            else:
                run.send_signal(sig)
            rc = run.wait(timeout=40)
        finally:
            if run.poll() is None:  # the run's own way out, then the hard one
                run.send_signal(signal.SIGTERM)
                try:
                    run.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    harness._kill_group(run)
                    run.wait()
            harness._untrack(run)
        left = {pid: name for pid, (_, start, name) in below.items() if harness.still_running(pid, start)}
        assert not left, (left, _log(tmp))
        assert rc != 0, _log(tmp)
        assert "KeyboardInterrupt" in _log(tmp), _log(tmp)


def _log(tmp):
    with open(os.path.join(tmp, "log"), errors="replace") as f:
        return f.read()
