"""`orvek test`: set up, build and run every test (unit, fuzz targets, then system)."""
import os
import re
import subprocess
import sys

from . import build, fuzz, setup
from .common import ROOT, UNIT_BUILD, jobs, say


def _run_shown(cmd):
    """Run a test command with its output passed on line by line as it comes
    (a CI log then shows how far a slow or stuck run got); return (status, output)."""
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True, errors="replace")
    lines = []
    try:
        with proc.stdout:
            for line in proc.stdout:
                sys.stdout.write(line)
                sys.stdout.flush()
                lines.append(line)
    except KeyboardInterrupt:
        # The system runner ends its QEMU runs on SIGTERM.
        proc.terminate()
        proc.wait()
        raise
    return proc.wait(), "".join(lines)


def _unit():
    build.configure_and_build(UNIT_BUILD, "armel-linux.cmake")
    rc, out = _run_shown(["ctest", "--test-dir", UNIT_BUILD, "-j", jobs(), "--output-on-failure"])
    m = re.search(r"(\d+)% tests passed, (\d+) tests failed out of (\d+)", out)
    if not m:
        return 0, 1
    failed, total = int(m.group(2)), int(m.group(3))
    return total - failed, failed + (1 if rc and not failed else 0)


def _fuzz():
    """Each fuzz target over its inputs and for a few seconds: one test each."""
    return fuzz.run_ci()


def _system(args):
    cmd = [sys.executable, os.path.join(ROOT, "tests", "system", "run.py")]
    if args.filter:
        cmd += ["-k", args.filter]
    rc, out = _run_shown(cmd)
    m = re.search(r"^system: (\d+) passed, (\d+) failed", out, re.M)
    if not m:
        return 0, 1
    return int(m.group(1)), int(m.group(2)) + (1 if rc and not int(m.group(2)) else 0)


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
        p, f = _fuzz()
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
    p.add_argument("-k", dest="filter", help="run only system tests whose name contains this text")
    p.set_defaults(func=run_tests)
