"""Paths, argument checks and small process helpers shared by every subcommand."""
import argparse
import math
import os
import stat
import subprocess
import sys
import tempfile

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


def positive_int(text):
    """An argparse type: a whole number above 0 (a count, or seconds for a
    tool that takes 0 as no limit)."""
    try:
        value = int(text)
    except ValueError:
        value = None
    if value is None or value <= 0:
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number above 0")
    return value


def positive_seconds(text):
    """An argparse type: a finite number of seconds above 0."""
    try:
        value = float(text)
    except ValueError:
        value = None
    if value is None or not math.isfinite(value) or value <= 0:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number of seconds above 0")
    return value


def input_file(path):
    """`path` when it names a regular file this process can read; else a
    CliError "PATH: why"."""
    try:
        mode = os.stat(path).st_mode
    except FileNotFoundError:
        raise CliError(f"{path}: no such file")
    except OSError as e:
        raise CliError(f"{path}: {e.strerror.lower()}")
    if stat.S_ISDIR(mode):
        raise CliError(f"{path}: is a directory")
    if not stat.S_ISREG(mode):
        raise CliError(f"{path}: not a regular file")
    try:
        with open(path, "rb"):
            pass
    except OSError as e:
        raise CliError(f"{path}: cannot read it ({e.strerror})")
    return path


def output_file(path):
    """Refuse, before any work is done, an output path that cannot be
    written: a directory, a path under a file, a place that takes no new
    file. Nothing is left behind by the check."""
    if os.path.isdir(path):
        raise CliError(f"{path}: is a directory")
    # The nearest directory that exists: the file, or the directories the
    # build makes for it, go there.
    where = os.path.dirname(os.path.abspath(path))
    while not os.path.exists(where):
        where = os.path.dirname(where)
    if not os.path.isdir(where):
        raise CliError(f"{path}: not a directory ({where} is a file)")
    try:
        fd, probe = tempfile.mkstemp(dir=where, prefix=".orvek-probe-")
        os.close(fd)
        os.remove(probe)
    except OSError as e:
        raise CliError(f"{path}: cannot write in {where} ({e.strerror})")
    return path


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
