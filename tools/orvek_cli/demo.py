"""`orvek demo`: set up, build an image around the demo payload, and boot it
on virt by both roads: QEMU's own loader (the boot-loader road), then EDK2
(the UEFI road)."""
import sys

from . import boot, build, setup
from .common import positive_seconds, say

# Report lines worth a summary after each console.
SUMMARY = ("r0", "r1", "r2", "mode", "masks", "mmu", "dcache", "pc", "checksum")
UEFI_SUMMARY = ("chosen.bootargs", "st.signature-ok", "st.config-count", "mmap.count")
DEMO_CMDLINE = "console=ttyAMA0 orvek-demo"


def _road(title, image, timeout, uefi):
    say(title)
    kw = dict(firmware="edk2", append=DEMO_CMDLINE) if uefi else {}
    r = boot.boot(image, machine="virt", timeout=timeout, stream=sys.stdout, **kw)
    rep = r.report
    if not rep.complete:
        say("the demo payload did not report" + (" (timed out)" if r.timed_out else ""))
        return False
    keys = SUMMARY + (UEFI_SUMMARY if uefi else ())
    say("kernel entered with " + ", ".join(f"{k}={rep.get(k)}" for k in keys))
    return rep.get("checksum") == "ok" and r.returncode == 0


def run_demo(args):
    setup.ensure_all()
    image = build.build_image()
    ok = True
    if args.road in ("loader", "both"):
        ok &= _road(f"booting {image} on virt (cortex-a15) with QEMU's loader", image, args.timeout, False)
    if args.road in ("uefi", "both"):
        ok &= _road(f"booting {image} on virt (cortex-a15) under EDK2", image, args.timeout, True)
    return 0 if ok else 1


def register(sub):
    p = sub.add_parser("demo", help="set up, build and boot the demo on virt by both roads")
    p.add_argument("--road", choices=("loader", "uefi", "both"), default="both",
                   help="boot by the boot-loader road, the UEFI road or both (default: both)")
    p.add_argument("--timeout", type=positive_seconds, default=30.0,
                   help="seconds each boot may take (default: 30)")
    p.set_defaults(func=run_demo)
