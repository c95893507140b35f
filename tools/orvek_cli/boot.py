"""`orvek boot`: boot an image in qemu-system-arm and stream its console.

The boot-loader road: QEMU's own loader (-kernel) or U-Boot's bootz. The
UEFI road: EDK2 (AAVMF32) or U-Boot's bootefi. Exits 0 when the machine
powers off (QEMU exits with status 0), non-zero otherwise (timeout, a
semihosting exit code, QEMU failing).
"""
import os
import sys

from . import build
from .common import DEFAULT_IMAGE, ROOT, CliError, input_file, positive_seconds, say

LOADERS = ("qemu", "uboot")
FIRMWARES = ("edk2", "uboot-efi")


def harness():
    path = os.path.join(ROOT, "tests", "system")
    if path not in sys.path:
        sys.path.insert(0, path)
    import harness as h  # noqa: E402
    return h


def esp_files(directory):
    """{path in the volume: host path} for every file under `directory`."""
    if not os.path.isdir(directory):
        raise CliError(f"--esp {directory}: not a directory")
    files = {}
    for dirpath, _, names in os.walk(directory):
        for n in names:
            host = os.path.join(dirpath, n)
            files[os.path.relpath(host, directory).replace(os.sep, "/")] = host
    return files


def boot(image=None, machine="virt", cpu=None, hyp=False, loader="qemu", firmware=None, append=None,
         initrd=None, esp=None, removable=False, timeout=30.0, memory=None, stream=None, extra=()):
    """Boot and return the harness Result; the console streams to `stream`."""
    h = harness()
    if image is None:
        image = DEFAULT_IMAGE if os.path.exists(DEFAULT_IMAGE) else build.build_image()
    image = os.path.abspath(input_file(image))
    opts = dict(timeout=timeout, stream=stream, extra=list(extra))
    if cpu:
        opts["cpu"] = cpu
    if memory:
        opts["memory"] = memory
    if initrd:
        input_file(initrd)
    files = esp_files(esp) if esp else {}
    if firmware is None:
        if esp or removable:
            raise CliError("--esp and --removable need --firmware")
        if loader == "qemu":
            return h.boot_kernel(image, machine=machine, hyp=hyp, append=append, initrd=initrd, **opts)
        if initrd:
            raise CliError("--initrd is not supported with --loader uboot")
        if machine != "virt":
            raise CliError("U-Boot for QEMU (qemu_arm) runs on virt only")
        return h.boot_uboot(image, machine=machine, hyp=hyp, bootargs=append, **opts)
    if machine != "virt":
        raise CliError("the UEFI road runs on virt only")
    if firmware == "edk2":
        if hyp:
            raise CliError("EDK2 for 32-bit ARM cannot start in HYP; use --firmware uboot-efi --hyp")
        if removable:
            if append is not None:
                raise CliError("--append cannot reach an image booted from the volume (--removable)")
            files["EFI/BOOT/BOOTARM.EFI"] = image
            return h.boot_edk2(None, esp=files, initrd=initrd, **opts)
        return h.boot_edk2(image, append=append, esp=files or None, initrd=initrd, **opts)
    if initrd:
        raise CliError("--initrd is not supported with --firmware uboot-efi")
    return h.boot_uboot_efi(image, bootargs=append, esp=files or None, hyp=hyp, **opts)


def register(sub):
    p = sub.add_parser("boot", help="boot an image in QEMU and stream its console")
    p.add_argument("image", nargs="?", help="boot image (default: build/orvek.img, built if missing)")
    p.add_argument("--machine", default="virt", help="QEMU machine (default: virt)")
    p.add_argument("--cpu", help="QEMU CPU model (default: the machine's)")
    p.add_argument("--hyp", action="store_true", help="start in HYP mode (virtualization=on)")
    p.add_argument("--loader", choices=LOADERS, default="qemu",
                   help="boot-loader road: QEMU's -kernel or U-Boot's bootz (default: qemu)")
    p.add_argument("--firmware", choices=FIRMWARES, help="UEFI road: EDK2 or U-Boot's bootefi")
    p.add_argument("--append", help="kernel command line (UEFI load options, or bootargs)")
    p.add_argument("--initrd", help="initial RAM disk (QEMU -initrd)")
    p.add_argument("--esp", help="directory whose files go on a FAT volume for the firmware")
    p.add_argument("--removable", action="store_true",
                   help="EDK2: boot the image from the volume as EFI/BOOT/BOOTARM.EFI instead of -kernel")
    p.add_argument("--memory", help="RAM size (QEMU -m)")
    p.add_argument("--timeout", type=positive_seconds, default=30.0,
                   help="seconds before giving up (default: 30)")

    def go(args):
        r = boot(args.image, machine=args.machine, cpu=args.cpu, hyp=args.hyp, loader=args.loader,
                 firmware=args.firmware, append=args.append, initrd=args.initrd, esp=args.esp,
                 removable=args.removable, timeout=args.timeout, memory=args.memory, stream=sys.stdout)
        if r.timed_out:
            say(f"timed out after {args.timeout:g} s")
            return 2
        if r.returncode != 0:
            if r.stderr.strip():
                sys.stderr.write(r.stderr)
            say(f"qemu exited with status {r.returncode}")
            return 1
        say(f"powered off after {r.seconds:.2f} s")
        return 0
    p.set_defaults(func=go)
