"""`orvek inspect`: not built yet."""
from .common import CliError


def register(sub):
    p = sub.add_parser("inspect", help="(not built yet)")

    def go(args):
        raise CliError("inspect is not built yet")
    p.set_defaults(func=go)
