"""pytest's side of the system tests: one build of the program per run,
the processes a test started ended with it, and an interrupted run that
leaves nothing running, in pytest-xdist's workers as in a run of one.

    /usr/bin/python3 -m pytest -n 4 tests/system -k uefi_road

A module that builds before its tests run does so in a fixture of its own,

    @pytest.fixture(scope="module", autouse=True)
    def prepare():
        harness.image("pad8m")

which every worker that runs one of its tests calls; the harness's builders
(and harness.once_per_run, for files the module makes itself) make each
build once per run, whichever worker comes first.
"""
import concurrent.futures
import contextlib
import ctypes
import inspect
import os
import signal
import threading
import time
import uuid

import pytest

import harness

SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
PR_SET_CHILD_SUBREAPER = 36


_in_worker = False


def pytest_configure(config):
    global _in_worker
    _in_worker = hasattr(config, "workerinput")  # a pytest-xdist worker
    # One name for this run in every worker (they inherit the environment),
    # under which the harness makes each build once.
    os.environ.setdefault("ORVEK_TEST_RUN", uuid.uuid4().hex)
    # A worker that execnet 1.9 started off its main thread (it can, with
    # -v) cannot take signals: the controller then ends what it started.
    if threading.current_thread() is threading.main_thread():
        for sig in SIGNALS:
            signal.signal(sig, _interrupted)
    _adopt_orphans()


# ---------------------------------------------------------------------------
# An interrupted run (Ctrl-C, a CI job cancelled, the terminal gone)


def _adopt_orphans():
    """Make this process the one that a process orphaned below it goes to
    (a QEMU whose gdb has died), in place of init: an interrupted run then
    still finds it below itself."""
    with contextlib.suppress(OSError, AttributeError):
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


def _interrupted(signum, frame):
    """End what this process started, then the run: its own QEMU, swtpm,
    gdb and tool groups first (their sessions do not get the signal), then
    everything still below it, the workers and what they started included,
    asked first and killed after a while. A worker ends before the
    controller stops waiting for it, so that the controller's pytest
    reports the run as interrupted."""
    for sig in SIGNALS:
        signal.signal(sig, signal.SIG_IGN)
    harness._kill_live()
    deadline = time.monotonic() + (3 if _in_worker else 10)
    asked = set()
    while True:
        live = [(pid, st[1]) for pid, st in harness.processes_below().items() if harness.still_running(pid, st[1])]
        if not live:
            break
        late = time.monotonic() > deadline
        if time.monotonic() > deadline + 5:  # past killing (a process stuck in the kernel)
            break
        for proc in live:
            if late or proc not in asked:
                asked.add(proc)
                with contextlib.suppress(ProcessLookupError):
                    os.kill(proc[0], signal.SIGKILL if late else signal.SIGTERM)
        time.sleep(0.05)
    if _in_worker:
        # The controller got the signal as well, or will see this worker gone.
        os._exit(128 + signum)
    for sig in SIGNALS:
        signal.signal(sig, lambda s, f: os._exit(128 + s))
    raise KeyboardInterrupt(f"signal {signum}")


# ---------------------------------------------------------------------------
# Fixtures


@pytest.fixture(scope="session", autouse=True)
def _program_built():
    """The program built, so that pytest alone works after `./orvek setup`."""
    return harness.build_program()


@pytest.fixture(autouse=True)
def _end_what_the_test_started():
    """The groups and work directories a test left (a failed assertion
    inside a gdb session, say) end with it, and so does any process it
    started that is still below this one (an orphan this process adopted)."""
    before = harness._live_now()
    below = {(pid, st[1]) for pid, st in harness.processes_below().items()}
    yield
    harness._kill_live(keep=before)
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        left = [pid for pid, st in harness.processes_below().items()
                if (pid, st[1]) not in below and harness.still_running(pid, st[1])]
        if not left:
            break
        for pid in left:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)
        time.sleep(0.02)


@pytest.fixture(scope="session")
def every_module_prepared(request):
    """Runs the prepare fixture of every module in this run, side by side,
    for a test that reads what they all build (each build is still made
    once, maybe by another worker)."""
    fns = {}
    for item in request.session.items:
        fn = getattr(getattr(item, "module", None), "prepare", None)
        if fn is not None:
            fns[item.module] = inspect.unwrap(fn)
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, len(fns))) as pool:
        for f in [pool.submit(fn) for fn in fns.values()]:
            f.result()
