"""`orvek demo`: set up, build an image around the demo payload, boot it on virt."""
import sys

from . import boot, build, setup
from .common import say

# Report lines worth a summary after the console.
SUMMARY = ("r0", "r1", "r2", "mode", "masks", "mmu", "dcache", "pc", "checksum")


def run_demo(args):
    setup.ensure_all()
    image = build.build_image()
    say(f"booting {image} on virt (cortex-a15) with QEMU's loader")
    r = boot.boot(image, machine="virt", timeout=args.timeout, stream=sys.stdout)
    rep = r.report
    if not rep.complete:
        say("the demo payload did not report" + (" (timed out)" if r.timed_out else ""))
        return 1
    say("kernel entered with " + ", ".join(f"{k}={rep.get(k)}" for k in SUMMARY))
    return 0 if rep.get("checksum") == "ok" and r.returncode == 0 else 1


def register(sub):
    p = sub.add_parser("demo", help="set up, build and boot the demo on virt")
    p.add_argument("--timeout", type=float, default=30.0)
    p.set_defaults(func=run_demo)
