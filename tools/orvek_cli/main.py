"""Subcommand dispatch. Each subcommand lives in a module of its own."""
import argparse
import os
import signal
import sys

from . import common


def _parser():
    p = argparse.ArgumentParser(prog="orvek", description="Build, boot and test the Orvek boot image.")
    sub = p.add_subparsers(dest="cmd", required=True)
    from . import setup, build, boot, demo, test, inspect, bench, fuzz
    for mod in (setup, build, boot, demo, test, inspect, bench, fuzz):
        mod.register(sub)
    return p


def _interrupted(signum, frame):
    raise KeyboardInterrupt


def main(argv):
    # A termination ends a command the way Ctrl-C does, so that QEMU and the
    # test runs it started are ended on the way out, not left behind.
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, _interrupted)
    args = _parser().parse_args(argv)
    try:
        return args.func(args) or 0
    except common.CliError as e:
        print(f"orvek: error: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130
    except BrokenPipeError:
        # The reader went away (`orvek ... | head`): stop quietly.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 141
