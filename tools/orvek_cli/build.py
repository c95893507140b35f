"""`orvek build`: the image around a payload (our demo payload by default)."""
import os

from . import setup
from .common import DEFAULT_IMAGE, IMAGE_BUILD, ROOT, CliError, jobs, run


def configure_and_build(build_dir, toolchain, extra=()):
    if not os.path.exists(os.path.join(build_dir, "build.ninja")):
        run(["cmake", "-S", ROOT, "-B", build_dir, "-G", "Ninja",
             f"-DCMAKE_TOOLCHAIN_FILE={os.path.join(ROOT, 'cmake', toolchain)}", *extra], quiet=True)
    run(["cmake", "--build", build_dir, "-j", jobs()], quiet=True)


def build_image(payload=None, out=None):
    """Build the program and wrap `payload` (a raw kernel binary); return the image path."""
    setup.ensure_all()
    if payload is not None:
        if not os.path.isfile(payload):
            raise CliError(f"payload {payload}: no such file")
        if not os.access(payload, os.R_OK):
            raise CliError(f"payload {payload}: not readable")
        if os.path.getsize(payload) == 0:
            raise CliError(f"payload {payload}: empty")
    configure_and_build(IMAGE_BUILD, "arm-none-eabi.cmake")
    return out or DEFAULT_IMAGE


def register(sub):
    p = sub.add_parser("build", help="build the image around a payload")
    p.add_argument("--payload", help="raw kernel binary entered at its first byte (default: the demo payload)")
    p.add_argument("--out", help=f"output image (default: {os.path.relpath(DEFAULT_IMAGE, ROOT)})")

    def go(args):
        print(build_image(args.payload, args.out))
    p.set_defaults(func=go)
