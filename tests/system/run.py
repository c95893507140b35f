#!/usr/bin/env python3
"""System-test runner: every `test_*` function in tests/system/test_*.py.

Each test boots real machines under QEMU, so they run side by side in a
thread pool. A test fails by raising; it may call skip() when the client
it needs is absent. The closing line is "system: N passed, N failed".
"""
import argparse
import concurrent.futures
import importlib.util
import os
import signal
import sys
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import harness  # noqa: E402


def discover(filter_text):
    tests = []
    for name in sorted(os.listdir(HERE)):
        if not (name.startswith("test_") and name.endswith(".py")):
            continue
        spec = importlib.util.spec_from_file_location(name[:-3], os.path.join(HERE, name))
        mod = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(mod)
        chosen = []
        for attr in sorted(dir(mod)):
            fn = getattr(mod, attr)
            if attr.startswith("test_") and callable(fn):
                full = f"{name[:-3]}.{attr}"
                if not filter_text or filter_text in full:
                    chosen.append((full, fn, False))
        if chosen and hasattr(mod, "prepare"):
            tests.append((f"{name[:-3]}.prepare", mod.prepare, True))
        tests += chosen
    return tests


def run_one(name, fn):
    t0 = time.monotonic()
    try:
        fn()
        return name, "PASS", "", time.monotonic() - t0
    except harness.Skip as s:
        return name, "SKIP", str(s), time.monotonic() - t0
    except Exception:  # noqa: BLE001 - a test's failure of any kind is reported
        return name, "FAIL", traceback.format_exc(), time.monotonic() - t0


def cpus():
    """The processors this run may use: its affinity, and a container's CPU
    quota when one is set (os.cpu_count() sees the whole host)."""
    n = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 4)
    try:
        with open("/sys/fs/cgroup/cpu.max") as f:
            quota, period = f.read().split()
        if quota != "max":
            n = min(n, max(1, -(-int(quota) // int(period))))
    except (OSError, ValueError):
        pass
    return n


def _stop(signum, frame):
    # Interrupted (Ctrl-C, or a CI job cancelled): end every QEMU and swtpm
    # now, as the boots' own process groups do not get the signal.
    harness._kill_live()
    # Not print(): the signal may have come in the middle of one.
    os.write(1, f"\nsystem: interrupted by signal {signum}\n".encode())
    os._exit(128 + signum)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("-k", dest="filter")
    ap.add_argument("-j", type=int, default=cpus())
    args = ap.parse_args()
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, _stop)
    tests = discover(args.filter)
    counts = {"PASS": 0, "FAIL": 0, "SKIP": 0}
    runnable = [t for t in tests if not t[2]]
    if not runnable:
        print(f"system: no test matches {args.filter!r}" if args.filter else "system: no tests found")
        return 1
    # prepare() hooks build the images a module needs; they run first, one at a time.
    for name, fn, _ in [t for t in tests if t[2]]:
        r = run_one(name, fn)
        if r[1] != "PASS":
            print(f"{r[1]} {name}\n{r[2]}", flush=True)
            if r[1] == "FAIL":
                counts["FAIL"] += 1
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.j) as pool:
        futs = [pool.submit(run_one, n, f) for n, f, _ in runnable]
        for fut in concurrent.futures.as_completed(futs):
            name, status, detail, secs = fut.result()
            counts[status] += 1
            print(f"{status} {name} ({secs:.1f}s)" + (f"\n{detail}" if detail and status != "PASS" else ""),
                  flush=True)
    print(f"system: {counts['PASS']} passed, {counts['FAIL']} failed, {counts['SKIP']} skipped")
    return 1 if counts["FAIL"] else 0


if __name__ == "__main__":
    sys.exit(main())
