"""`orvek demo`: not built yet."""
from .common import CliError


def register(sub):
    p = sub.add_parser("demo", help="(not built yet)")

    def go(args):
        raise CliError("demo is not built yet")
    p.set_defaults(func=go)
