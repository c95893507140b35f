"""`orvek bench`: not built yet."""
from .common import CliError


def register(sub):
    p = sub.add_parser("bench", help="(not built yet)")

    def go(args):
        raise CliError("bench is not built yet")
    p.set_defaults(func=go)
