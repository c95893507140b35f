"""`orvek build`: the image around a payload (our demo payload by default).

The program is compiled once (CMake, build/image); each image is then the
payload compressed with xz, assembled with its size word, and linked with
the program by image/orvek.ld. That last part takes a fraction of a second,
so tests can make many variants.
"""
import fcntl
import json
import os
import subprocess
import tempfile
import threading

from . import setup
from .common import DEFAULT_IMAGE, IMAGE_BUILD, ROOT, CliError, input_file, jobs, output_file, run

XZ_ARGS = ["xz", "--format=xz", "--check=crc32", "--arm", "--lzma2=preset=9e", "--stdout"]


def configure_and_build(build_dir, toolchain, extra=()):
    os.makedirs(build_dir, exist_ok=True)
    # One build at a time in a build tree, whichever orvek command asks
    # (ninja itself takes no lock).
    with open(os.path.join(build_dir, ".orvek-build.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not os.path.exists(os.path.join(build_dir, "build.ninja")):
            run(["cmake", "-S", ROOT, "-B", build_dir, "-G", "Ninja",
                 f"-DCMAKE_TOOLCHAIN_FILE={os.path.join(ROOT, 'cmake', toolchain)}", *extra], quiet=True)
        run(["cmake", "--build", build_dir, "-j", jobs()], quiet=True)


def _link_info():
    with open(os.path.join(IMAGE_BUILD, "link.json")) as f:
        return json.load(f)


def _read_payload(path):
    input_file(path)
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        raise CliError(f"{path}: cannot read it ({e.strerror})")
    if not data:
        raise CliError(f"{path}: empty")
    if len(data) > 0xffffffff:
        raise CliError(f"{path}: too large for the 32-bit size word")
    return data


def check_output(out):
    """Refuse an image path that the image or its ELF (OUT.elf) cannot be
    written to, before anything is built."""
    output_file(out)
    if os.path.isdir(out + ".elf"):
        raise CliError(f"{out}: {out}.elf, where its ELF goes, is a directory")


def compress(data):
    """One XZ stream: CRC32 check, ARM branch filter, then LZMA2."""
    res = subprocess.run(XZ_ARGS, input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if res.returncode != 0:
        raise CliError("xz failed: " + res.stderr.decode(errors="replace").strip())
    return res.stdout


def link_stream(stream, size_word, out, info=None):
    """Link the program around `stream` (the bytes placed as the payload),
    followed by the size word `size_word`; write `out` and `out`.elf."""
    info = info or _link_info()
    given = out
    check_output(given)
    out = os.path.abspath(out)
    try:
        os.makedirs(os.path.dirname(out), exist_ok=True)
    except OSError as e:
        raise CliError(f"{given}: {e.strerror}")
    with tempfile.TemporaryDirectory(prefix="orvek-link-") as tmp:
        xz_path = os.path.join(tmp, "payload.xz")
        with open(xz_path, "wb") as f:
            f.write(stream)
        src = os.path.join(tmp, "payload.S")
        size_bytes = ", ".join(str(b) for b in (size_word & 0xffffffff).to_bytes(4, "little"))
        with open(src, "w") as f:
            f.write(f"""\t.section .payload, "a"
\t.globl compressed_input_start, decompressed_size_word, compressed_input_end
compressed_input_start:
\t.incbin "{xz_path}"
decompressed_size_word:
\t.byte {size_bytes}
compressed_input_end:
""")
        obj = os.path.join(tmp, "payload.o")
        run([info["assembler"], "-c", src, "-o", obj], quiet=True)
        # Written under names of this run's own, then moved into place, so
        # that two commands building the same image never mix their bytes;
        # both are moved only once both are whole, so that an image and its
        # ELF land together or not at all.
        tag = f".{os.getpid()}-{threading.get_ident()}.tmp"
        tmp_elf, tmp_out = out + ".elf" + tag, out + tag
        try:
            run([info["linker"], "-T", info["script"], "--gc-sections", "-nostdlib", "--no-warn-rwx-segments",
                 "-z", "noexecstack", "-o", tmp_elf, obj, "--whole-archive", info["archives"][0],
                 "--no-whole-archive", *info["archives"][1:]], quiet=True)
            run([info["objcopy"], "-O", "binary", "-j", ".text", "-j", ".data", tmp_elf, tmp_out], quiet=True)
            try:
                os.replace(tmp_elf, out + ".elf")
            except OSError as e:
                raise CliError(f"{given}: cannot write {given}.elf ({e.strerror})")
            try:
                os.replace(tmp_out, out)
            except OSError as e:
                # No ELF beside an image it was not linked for.
                os.remove(out + ".elf")
                raise CliError(f"{given}: {e.strerror}")
        finally:
            for leftover in (tmp_elf, tmp_out):
                if os.path.exists(leftover):
                    os.remove(leftover)
    return out


def build_image(payload=None, out=None):
    """Build the program and wrap `payload` (a raw kernel binary); return the image path."""
    out = out or DEFAULT_IMAGE
    check_output(out)
    data = _read_payload(payload) if payload is not None else None
    setup.ensure_all()
    configure_and_build(IMAGE_BUILD, "arm-none-eabi.cmake")
    info = _link_info()
    if data is None:
        default = info["demo"] if os.path.isfile(info["demo"]) else info["standin"]
        data = _read_payload(default)
    return link_stream(compress(data), len(data), out, info)


def register(sub):
    p = sub.add_parser("build", help="build the image around a payload")
    p.add_argument("--payload", help="raw kernel binary entered at its first byte (default: the demo payload)")
    p.add_argument("--out", help=f"output image (default: {os.path.relpath(DEFAULT_IMAGE, ROOT)})")

    def go(args):
        print(build_image(args.payload, args.out))
    p.set_defaults(func=go)
