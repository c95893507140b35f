"""`orvek fuzz`: the libFuzzer targets of tests/fuzz/, built in build/fuzz.

`./orvek test` runs each target over its inputs (the seeds made at build
time and the regression files), then fuzzes it for a few seconds; `./orvek
fuzz [TARGET] [--seconds N]` fuzzes longer, keeping the corpus it grows
under build/fuzz/corpus/ and what it finds under build/fuzz/findings/.
"""
import concurrent.futures
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import time

from . import build, setup
from .common import BUILD, ROOT, CliError, cpus, positive_int, say

FUZZ_BUILD = os.path.join(BUILD, "fuzz")
SOURCES = os.path.join(ROOT, "tests", "fuzz")
BINARIES = os.path.join(FUZZ_BUILD, "tests", "fuzz")
CORPUS = os.path.join(FUZZ_BUILD, "corpus")
FINDINGS = os.path.join(FUZZ_BUILD, "findings")
CI_SECONDS = 4    # fuzzing time of each target in `orvek test`
CI_TIMEOUT = 10   # seconds one input may take before it counts as a hang
RSS_LIMIT_MB = 2560

ENV = {
    "ASAN_OPTIONS": "detect_leaks=0:allocator_may_return_null=1:abort_on_error=0",
    "UBSAN_OPTIONS": "print_stacktrace=1:halt_on_error=1",
}


def targets():
    return sorted(os.path.basename(p)[:-len("_fuzz.cc")] for p in glob.glob(os.path.join(SOURCES, "*_fuzz.cc")))


def build_targets():
    setup.ensure_all()
    build.configure_and_build(FUZZ_BUILD, "host-fuzz.cmake")


def _inputs(target):
    """The seed and regression directories of a target (those that exist)."""
    dirs = [os.path.join(BINARIES, "seeds", target), os.path.join(SOURCES, "regressions", target)]
    return [d for d in dirs if os.path.isdir(d)]


def _command(target, artifacts, *options):
    """A target's libFuzzer command: its hang and memory limits, what it
    finds saved under `artifacts`."""
    return [os.path.join(BINARIES, f"fuzz_{target}"), f"-timeout={CI_TIMEOUT}", f"-rss_limit_mb={RSS_LIMIT_MB}",
            f"-artifact_prefix={artifacts}/", *options]


def _run(cmd):
    res = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         text=True, errors="replace", env=dict(os.environ, **ENV))
    return res.returncode, res.stdout


_FAULT_MARKS = ("ERROR:", "runtime error:", "deadly signal", "Timeout", "out-of-memory")


def _failure_lines(target, what, out):
    """From the sanitizer's or libFuzzer's report on: what and where."""
    lines = out.splitlines()
    start = next((i for i, line in enumerate(lines) if any(m in line for m in _FAULT_MARKS)),
                 max(0, len(lines) - 30))
    return [f"fuzz: {target}: {what} failed"] + [f"  {line}" for line in lines[start:start + 30]]


def _regression_files(target):
    """Every file of a target's regression directory, as libFuzzer reads the
    directory in the timed run: names that start with a dot and the files
    of subdirectories included."""
    found = []
    for dirpath, dirnames, names in os.walk(os.path.join(SOURCES, "regressions", target)):
        dirnames[:] = [d for d in dirnames if not d.startswith(".")]  # libFuzzer skips these
        found += [os.path.join(dirpath, n) for n in names if os.path.isfile(os.path.join(dirpath, n))]
    return sorted(found)


def _ci_target(target):
    """One target over its regression inputs, then a short run from its seeds.
    Returns (ok, report lines); the lines are printed together by the caller."""
    regressions = _regression_files(target)
    t0 = time.monotonic()
    ok = True
    report = []
    with tempfile.TemporaryDirectory(prefix=f"orvek-fuzz-{target}-") as work:
        # Each regression input on its own first, so every failing one is named.
        for path in regressions:
            rc, out = _run(_command(target, work, path))
            if rc != 0:
                report += _failure_lines(target, os.path.relpath(path, ROOT), out)
                ok = False
        if ok:
            corpus = os.path.join(work, "corpus")
            os.makedirs(corpus)
            rc, out = _run(_command(target, work, f"-max_total_time={CI_SECONDS}", corpus, *_inputs(target)))
            if rc != 0:
                report += _failure_lines(target, f"a {CI_SECONDS} s run", out)
                report.append(_keep_findings(target, work))
                ok = False
    report.append(f"fuzz: {target}: {'passed' if ok else 'FAILED'} ({time.monotonic() - t0:.1f} s)")
    return ok, report


def run_ci():
    """Every target over its inputs, then a short bounded run of each, the
    targets side by side (each is one process). Returns (passed, failed),
    one count per target."""
    build_targets()
    passed = failed = 0
    started = time.monotonic()
    names = targets()
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, min(len(names), cpus()))) as pool:
        for ok, report in pool.map(_ci_target, names):
            print("\n".join(report), flush=True)
            passed, failed = passed + ok, failed + (not ok)
    print(f"fuzz: {passed} passed, {failed} failed in {time.monotonic() - started:.0f} s", flush=True)
    return passed, failed


def _keep_findings(target, work):
    dest = os.path.join(FINDINGS, target)
    os.makedirs(dest, exist_ok=True)
    for p in glob.glob(os.path.join(work, "*")):
        if os.path.isfile(p):
            shutil.copy(p, dest)
    return f"fuzz: {target}: what it found is in {os.path.relpath(dest, ROOT)}/"


def fuzz(args):
    build_targets()
    names = targets()
    chosen = [args.target] if args.target else names
    for t in chosen:
        if t not in names:
            raise CliError(f"no fuzz target {t!r}; there are: {', '.join(names)}")
    failed = 0
    for target in chosen:
        corpus = os.path.join(CORPUS, target)
        findings = os.path.join(FINDINGS, target)
        os.makedirs(corpus, exist_ok=True)
        os.makedirs(findings, exist_ok=True)
        say(f"fuzzing {target} for {args.seconds} s")
        fork = [f"-fork={args.jobs}"] if args.jobs > 1 else []
        cmd = _command(target, findings, f"-max_total_time={args.seconds}", "-print_final_stats=1", *fork,
                       corpus, *_inputs(target))
        rc = subprocess.run(cmd, stdin=subprocess.DEVNULL,
                            env=dict(os.environ, **ENV)).returncode
        if rc != 0:
            failed += 1
            print(f"fuzz: {target}: found a fault; inputs in {os.path.relpath(findings, ROOT)}/", flush=True)
    return 1 if failed else 0


def register(sub):
    p = sub.add_parser("fuzz", help="run the fuzz targets for longer")
    p.add_argument("target", nargs="?", help="one target (default: each in turn): " + ", ".join(targets()))
    p.add_argument("--seconds", type=positive_int, default=60, help="fuzzing time per target (default 60)")
    p.add_argument("--jobs", type=positive_int, default=1, help="parallel fuzzing processes per target (default 1)")
    p.set_defaults(func=fuzz)
