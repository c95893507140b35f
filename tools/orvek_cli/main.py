"""Subcommand dispatch. Each subcommand lives in a module of its own."""
import argparse
import sys

from . import common


def _parser():
    p = argparse.ArgumentParser(prog="orvek", description="Build, boot and test the Orvek boot image.")
    sub = p.add_subparsers(dest="cmd", required=True)
    from . import setup, build, boot, demo, test, inspect, bench
    for mod in (setup, build, boot, demo, test, inspect, bench):
        mod.register(sub)
    return p


def main(argv):
    args = _parser().parse_args(argv)
    try:
        return args.func(args) or 0
    except common.CliError as e:
        print(f"orvek: error: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130
