"""`orvek test`: set up, build and run every test (unit, fuzz targets, then system)."""
import contextlib
import os
import re
import subprocess
import sys
import xml.etree.ElementTree as ET

from . import build, fuzz, setup
from .common import BUILD, ROOT, UNIT_BUILD, cpus, jobs, say

SYSTEM_TESTS = os.path.join(ROOT, "tests", "system")
SYSTEM_REPORT = os.path.join(BUILD, "system-tests.xml")
# Setup installs pytest and pytest-xdist as Debian's packages, which are
# there for Debian's interpreter (not for another python3 on PATH).
DEBIAN_PYTHON = "/usr/bin/python3"


def _run_shown(cmd):
    """Run a test command with its output passed on line by line as it comes
    (a CI log then shows how far a slow or stuck run got); return (status, output)."""
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True, errors="replace")
    lines = []

    def show():
        for line in proc.stdout:
            sys.stdout.write(line)
            sys.stdout.flush()
            lines.append(line)

    try:
        show()
    except KeyboardInterrupt:
        # The system tests end their QEMU runs, in every worker, on SIGTERM;
        # what the run says as it stops is shown too.
        proc.terminate()
        show()
        proc.wait()
        raise
    finally:
        proc.stdout.close()
    return proc.wait(), "".join(lines)


def _unit():
    build.configure_and_build(UNIT_BUILD, "armel-linux.cmake")
    rc, out = _run_shown(["ctest", "--test-dir", UNIT_BUILD, "-j", jobs(), "--output-on-failure"])
    m = re.search(r"(\d+)% tests passed, (\d+) tests failed out of (\d+)", out)
    if not m:
        return 0, 1
    failed, total = int(m.group(2)), int(m.group(3))
    return total - failed, failed + (1 if rc and not failed else 0)


def pytest_python():
    return DEBIAN_PYTHON if os.path.exists(DEBIAN_PYTHON) else sys.executable


def system_command(filter_text=None, paths=(SYSTEM_TESTS,), workers=None, report=SYSTEM_REPORT):
    """The pytest run of the system tests: one worker per processor, a
    JUnit XML report, skips and failures listed at the end. (Not -v: with
    it, execnet 1.9 may start a worker off its main thread, where it
    cannot end its QEMU runs on a signal itself.)"""
    cmd = [pytest_python(), "-m", "pytest", "-n", str(cpus() if workers is None else workers), "-r", "fEs",
           f"--junitxml={report}", *paths]
    if filter_text:
        cmd += ["-k", filter_text]
    return cmd


def system_counts(rc, report):
    """(passed, failed) of a pytest run from its JUnit report; a run that
    failed with no test failing (nothing ran, an interrupt) counts one."""
    passed = failed = 0
    try:
        for suite in ET.parse(report).getroot().iter("testsuite"):
            n, bad = int(suite.get("tests", 0)), int(suite.get("failures", 0)) + int(suite.get("errors", 0))
            passed += n - bad - int(suite.get("skipped", 0))
            failed += bad
    except (OSError, ET.ParseError, ValueError):
        return 0, 1
    return passed, failed + (1 if rc and not failed else 0)


def _system(args):
    # A report left by an earlier run must not count for this one.
    with contextlib.suppress(FileNotFoundError):
        os.remove(SYSTEM_REPORT)
    rc, _ = _run_shown(system_command(args.filter))
    return system_counts(rc, SYSTEM_REPORT)


def run_tests(args):
    setup.ensure_all()
    build.build_image()
    passed = failed = 0
    if not args.system_only:
        say("unit tests")
        p, f = _unit()
        passed, failed = passed + p, failed + f
    if not args.system_only and not args.unit_only:
        say("fuzz targets")
        p, f = fuzz.run_ci()  # one test per target
        passed, failed = passed + p, failed + f
    if not args.unit_only:
        say("system tests")
        p, f = _system(args)
        passed, failed = passed + p, failed + f
    print(f"total: {passed} passed, {failed} failed")
    return 1 if failed else 0


def register(sub):
    p = sub.add_parser("test", help="set up, build and run every test")
    only = p.add_mutually_exclusive_group()
    only.add_argument("--unit-only", action="store_true")
    only.add_argument("--system-only", action="store_true")
    p.add_argument("-k", dest="filter", help="run only the system tests that this pytest -k expression selects "
                   "(names or parts of names; none selected is a failure)")
    p.set_defaults(func=run_tests)
