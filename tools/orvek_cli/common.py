"""Paths and small process helpers shared by every subcommand."""
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.path.join(ROOT, "build")
DEPS = os.path.join(BUILD, "deps")
IMAGE_BUILD = os.path.join(BUILD, "image")
UNIT_BUILD = os.path.join(BUILD, "unit")
DEFAULT_IMAGE = os.path.join(BUILD, "orvek.img")


class CliError(Exception):
    """A failure the user should read: printed without a traceback."""


def say(msg):
    print(f"orvek: {msg}", flush=True)


def run(cmd, check=True, quiet=False, **kw):
    """Run a command; on failure raise CliError with its output when quiet."""
    if quiet:
        res = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw)
        if check and res.returncode != 0:
            sys.stdout.write(res.stdout)
            raise CliError(f"command failed ({res.returncode}): {' '.join(cmd)}")
        return res
    res = subprocess.run(cmd, **kw)
    if check and res.returncode != 0:
        raise CliError(f"command failed ({res.returncode}): {' '.join(cmd)}")
    return res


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


def jobs():
    """cpus() as a build or CTest -j argument."""
    return str(cpus())
