"""`orvek test`: set up, build and run every test (unit, then system)."""
import os
import re
import subprocess
import sys

from . import build, setup
from .common import ROOT, UNIT_BUILD, say


def _unit():
    build.configure_and_build(UNIT_BUILD, "armel-linux.cmake")
    res = subprocess.run(["ctest", "--test-dir", UNIT_BUILD, "-j", str(os.cpu_count() or 1),
                          "--output-on-failure"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    sys.stdout.write(res.stdout)
    m = re.search(r"(\d+)% tests passed, (\d+) tests failed out of (\d+)", res.stdout)
    if not m:
        return 0, 1
    failed, total = int(m.group(2)), int(m.group(3))
    return total - failed, failed + (1 if res.returncode and not failed else 0)


def _system(args):
    cmd = [sys.executable, os.path.join(ROOT, "tests", "system", "run.py")]
    if args.filter:
        cmd += ["-k", args.filter]
    res = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    sys.stdout.write(res.stdout)
    m = re.search(r"^system: (\d+) passed, (\d+) failed", res.stdout, re.M)
    if not m:
        return 0, 1
    return int(m.group(1)), int(m.group(2)) + (1 if res.returncode and not int(m.group(2)) else 0)


def run_tests(args):
    setup.ensure_all()
    build.build_image()
    passed = failed = 0
    if not args.system_only:
        say("unit tests")
        p, f = _unit()
        passed, failed = passed + p, failed + f
    if not args.unit_only:
        say("system tests")
        p, f = _system(args)
        passed, failed = passed + p, failed + f
    print(f"total: {passed} passed, {failed} failed")
    return 1 if failed else 0


def register(sub):
    p = sub.add_parser("test", help="set up, build and run every test")
    p.add_argument("--unit-only", action="store_true")
    p.add_argument("--system-only", action="store_true")
    p.add_argument("-k", dest="filter", help="run only system tests whose name contains this text")
    p.set_defaults(func=run_tests)
