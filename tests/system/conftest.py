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
import contextlib
import inspect
import os
import signal
import time
import uuid

import pytest

import harness

SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


_in_worker = False


def pytest_configure(config):
    global _in_worker
    _in_worker = hasattr(config, "workerinput")  # a pytest-xdist worker
    # One name for this run in every worker (they inherit the environment),
    # under which the harness makes each build once.
    os.environ.setdefault("ORVEK_TEST_RUN", uuid.uuid4().hex)
    for sig in SIGNALS:
        signal.signal(sig, _interrupted)


# ---------------------------------------------------------------------------
# An interrupted run (Ctrl-C, a CI job cancelled, the terminal gone)


def _interrupted(signum, frame):
    """End what this process started, then the run: this process's QEMU,
    swtpm, gdb and tool groups (their own sessions do not get the signal);
    the workers, each of which does the same for its own; then whatever is
    still running below this process."""
    for sig in SIGNALS:
        signal.signal(sig, signal.SIG_IGN)
    below = harness.processes_below()
    harness._kill_live()
    for pid, (ppid, start, _) in below.items():
        if ppid == os.getpid() and harness.still_running(pid, start):
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGTERM)
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline and any(harness.still_running(p, st[1]) for p, st in below.items()):
        time.sleep(0.05)
    for pid, (_, start, _) in below.items():
        if harness.still_running(pid, start):
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)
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
    inside a gdb session, say) end with it."""
    before = harness._live_now()
    yield
    harness._kill_live(keep=before)


@pytest.fixture(scope="session")
def every_module_prepared(request):
    """Runs the prepare fixture of every module in this run, for a test that
    reads what they all build (each build is still made once)."""
    done = set()
    for item in request.session.items:
        mod = getattr(item, "module", None)
        fn = getattr(mod, "prepare", None)
        if fn is not None and mod not in done:
            done.add(mod)
            inspect.unwrap(fn)()
