"""`orvek boot`: not built yet."""
from .common import CliError


def register(sub):
    p = sub.add_parser("boot", help="(not built yet)")

    def go(args):
        raise CliError("boot is not built yet")
    p.set_defaults(func=go)
