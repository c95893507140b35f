"""`orvek bench [IMAGE]`: what the program costs, for the demo payload padded
to 8 MiB (or for IMAGE).

- Overhead in the file: everything but the XZ stream and its size word.
- High-water marks of the 4 KiB stack and the 64 KiB boot heap: both are
  painted through QEMU's gdbstub before the program uses them and read back
  at kernel entry (the stack of the image as loaded is read before it moves
  itself, the moved copy's after the unpack).
- Guest instructions from image entry to kernel entry under `-icount
  shift=0` (deterministic: one instruction per virtual nanosecond, read
  through QMP), next to those of the XZ decode alone (one xz_dec_run).

The boot is QEMU's own loader on virt (cortex-a15 by default): the image at
RAM + 0x10000, the kernel at RAM + 0x8000. A benchmark, not a test: it
prints figures and fails only when it cannot measure.
"""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import textwrap

from . import build, inspect
from .elf import symbols as elf_symbols
from .common import BUILD, ROOT, CliError, input_file, say

RAM = {"virt": 0x40000000}
LOAD_OFFSET = 0x10000  # where QEMU's loader puts a raw image above RAM
PAINT = 0x5AA5C33C


def _layout():
    with open(os.path.join(ROOT, "image", "layout.h")) as f:
        text = f.read()
    vals = {}
    for name in ("KERNEL_OFFSET", "STACK_SIZE", "BOOT_HEAP_SIZE", "PAGE_TABLE_SIZE", "RELOCATION_SLACK",
                 "RELOCATION_BLOCK"):
        m = re.search(rf"#define {name} (0x[0-9a-fA-F]+|[0-9]+)\b", text)
        if not m:
            raise CliError(f"image/layout.h: no {name}")
        vals[name] = int(m.group(1), 0)
    return vals


def _default_image():
    """The image around the demo payload padded to 8 MiB, built here."""
    build.build_image()  # builds the program and the demo payloads
    info = build._link_info()
    pad8m = os.path.join(os.path.dirname(info["demo"]), "demo-pad8m.bin")
    if not os.path.isfile(pad8m):
        raise CliError(f"{pad8m} was not built")
    out = os.path.join(BUILD, "bench", "orvek-pad8m.img")
    os.makedirs(os.path.dirname(out), exist_ok=True)
    return build.build_image(payload=pad8m, out=out)


def plan(syms, load, unpacked, lay):
    """Addresses the start-up will use: the kernel destination, and whether
    and where the image moves itself (the start-up's overlap test)."""
    kd = RAM["virt"] + lay["KERNEL_OFFSET"]
    rt = {n: load + a for n, a in syms.items()}
    limit = rt["__stack_top"] + lay["BOOT_HEAP_SIZE"] + lay["PAGE_TABLE_SIZE"]
    moves = not (kd >= limit or kd + unpacked <= rt["address_table_fixup"])
    shift = 0
    if moves:
        src = rt["reload_point"] & ~(lay["RELOCATION_BLOCK"] - 1)
        base = (kd + unpacked + lay["RELOCATION_SLACK"]) & ~0xFF
        shift = base - src
    return kd, rt, moves, shift


GDB_SCRIPT = r'''
import gdb, json, socket

def qmp_icount():
    s = socket.socket(socket.AF_UNIX)
    s.connect(QMP)
    f = s.makefile("rw")
    f.readline()
    for cmd in ("qmp_capabilities", "query-replay"):
        f.write(json.dumps({"execute": cmd}) + "\n")
        f.flush()
        reply = json.loads(f.readline())
    s.close()
    return reply["return"]["icount"]

def run_to(addr):
    bp = gdb.Breakpoint("*%#x" % addr, internal=True)
    gdb.execute("continue", to_string=True)
    bp.delete()
    pc = int(gdb.parse_and_eval("$pc")) & 0xffffffff
    if pc != addr:
        raise gdb.GdbError("stopped at %#x, not %#x" % (pc, addr))

inf = gdb.selected_inferior()

def paint(lo, hi):
    inf.write_memory(lo, PAINT.to_bytes(4, "little") * ((hi - lo) // 4))

def words(lo, hi):
    data = bytes(inf.read_memory(lo, hi - lo))
    return [int.from_bytes(data[i:i + 4], "little") for i in range(0, len(data), 4)]

def stack_used(lo, hi):
    w = words(lo, hi)  # grows down from hi: the lowest word written counts
    for i, v in enumerate(w):
        if v != PAINT:
            return (len(w) - i) * 4
    return 0

def heap_used(lo, hi):
    w = words(lo, hi)  # grows up from lo: the highest word written counts
    for i in range(len(w) - 1, -1, -1):
        if w[i] != PAINT:
            return (i + 1) * 4
    return 0

gdb.execute("set pagination off")
gdb.execute("set confirm off")
gdb.execute("set architecture arm")
gdb.execute("target remote 127.0.0.1:%d" % PORT, to_string=True)
r = {}
run_to(A["entry"])
r["icount_entry"] = qmp_icount()
paint(A["stack_lo"], A["heap_hi"])
run_to(A["reload_point"])
r["stack_before_move"] = stack_used(A["stack_lo"], A["stack_hi"])
if MOVES:
    run_to(A["reload_point"] + SHIFT)
    paint(A["stack_lo"] + SHIFT, A["heap_hi"] + SHIFT)
run_to(A["xz_dec_run"] + SHIFT)
r["icount_xz_start"] = qmp_icount()
ret = int(gdb.parse_and_eval("$lr")) & 0xffffffff
run_to(ret)
r["icount_xz_end"] = qmp_icount()
run_to(A["kernel"])
r["icount_kernel"] = qmp_icount()
r["stack_after"] = stack_used(A["stack_lo"] + SHIFT, A["stack_hi"] + SHIFT)
r["heap"] = heap_used(A["stack_hi"] + SHIFT, A["heap_hi"] + SHIFT)
print("BENCH " + json.dumps(r))
gdb.execute("kill", to_string=True)
'''


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def measure(image, cpu="cortex-a15", timeout=300):
    """Run the image under gdb and return the figures as a dict."""
    for tool in ("qemu-system-arm", "gdb-multiarch", "arm-none-eabi-nm"):
        if not shutil.which(tool):
            raise CliError(f"{tool} is not installed")
    elf = image + ".elf"
    if not os.path.isfile(elf):
        raise CliError(f"{elf}: no ELF beside the image (needed for its symbols)")
    fields, errors = inspect.inspect_image(image)
    if errors:
        raise CliError(f"{image}: not a valid image: {errors[0]}")
    lay = _layout()
    syms = elf_symbols(elf)
    load = RAM["virt"] + LOAD_OFFSET
    unpacked = fields["decompressed_size_word"]
    kd, rt, moves, shift = plan(syms, load, unpacked, lay)
    addrs = {"entry": load, "reload_point": rt["reload_point"], "xz_dec_run": rt["xz_dec_run"],
             "kernel": kd, "stack_lo": rt["__bss_end"], "stack_hi": rt["__stack_top"],
             "heap_hi": rt["__boot_heap_end"]}
    with tempfile.TemporaryDirectory(prefix="orvek-bench-") as tmp:
        qmp = os.path.join(tmp, "qmp.sock")
        port = _free_port()
        script = os.path.join(tmp, "bench.py")
        with open(script, "w") as f:
            f.write(f"QMP = {qmp!r}\nPORT = {port}\nPAINT = {PAINT:#x}\nA = {addrs!r}\n"
                    f"MOVES = {moves!r}\nSHIFT = {shift}\n" + textwrap.dedent(GDB_SCRIPT))
        qemu = subprocess.Popen(
            ["qemu-system-arm", "-M", "virt", "-cpu", cpu, "-nic", "none", "-display", "none",
             "-monitor", "none", "-serial", "null", "-icount", "shift=0", "-S",
             "-gdb", f"tcp:127.0.0.1:{port}", "-qmp", f"unix:{qmp},server=on,wait=off", "-kernel", image],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, start_new_session=True)
        try:
            for _ in range(500):
                if os.path.exists(qmp) or qemu.poll() is not None:
                    break
                subprocess.run(["sleep", "0.01"])
            if qemu.poll() is not None:
                raise CliError("QEMU did not start: " + qemu.stderr.read())
            res = subprocess.run(["gdb-multiarch", "-q", "-nx", "-batch", "-x", script],
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=timeout)
        except subprocess.TimeoutExpired:
            raise CliError(f"the measured boot did not reach the kernel in {timeout} s")
        finally:
            if qemu.poll() is None:
                os.killpg(qemu.pid, signal.SIGKILL)
            qemu.wait()
    m = re.search(r"^BENCH (\{.*\})$", res.stdout, re.M)
    if not m:
        raise CliError("measurement failed:\n" + res.stdout[-2000:])
    r = json.loads(m.group(1))
    size = os.path.getsize(image)
    return {
        "image": image, "cpu": cpu, "file_size": size, "payload_size": fields["payload_size"],
        "unpacked_size": unpacked, "overhead": size - fields["payload_size"] - 4, "moved": moves,
        "stack_high_water": max(r["stack_before_move"], r["stack_after"]), "stack_size": lay["STACK_SIZE"],
        "heap_high_water": r["heap"], "heap_size": lay["BOOT_HEAP_SIZE"],
        "instructions_total": r["icount_kernel"] - r["icount_entry"],
        "instructions_xz": r["icount_xz_end"] - r["icount_xz_start"],
    }


def report(f, out=sys.stdout):
    rest = f["instructions_total"] - f["instructions_xz"]
    lines = [
        f"image                      {os.path.relpath(f['image'], ROOT)} (virt, {f['cpu']}, -icount shift=0)",
        f"file size                  {f['file_size']:>12,} bytes",
        f"payload (XZ stream)        {f['payload_size']:>12,} bytes, unpacked {f['unpacked_size']:,}",
        f"overhead in the file       {f['overhead']:>12,} bytes (all but the payload and its size word)",
        f"stack high-water           {f['stack_high_water']:>12,} of {f['stack_size']:,} bytes",
        f"boot heap high-water       {f['heap_high_water']:>12,} of {f['heap_size']:,} bytes",
        f"instructions to kernel     {f['instructions_total']:>12,} (from image entry)"
        + (", the image moved itself first" if f["moved"] else ""),
        f"instructions, XZ decode    {f['instructions_xz']:>12,} (xz_dec_run)",
        f"instructions, the rest     {rest:>12,}",
    ]
    out.write("\n".join(lines) + "\n")


def register(sub):
    p = sub.add_parser("bench", help="overhead, stack and heap high-water, instructions to kernel entry")
    p.add_argument("image", nargs="?", help="image to measure (default: the demo payload padded to 8 MiB)")
    p.add_argument("--cpu", default="cortex-a15", help="QEMU CPU model on virt (default: cortex-a15)")
    p.add_argument("--json", action="store_true", help="print the figures as JSON")

    def go(args):
        image = os.path.abspath(input_file(args.image)) if args.image else _default_image()
        say(f"measuring {os.path.relpath(image, ROOT)}")
        figures = measure(image, cpu=args.cpu)
        if args.json:
            print(json.dumps(figures, indent=2))
        else:
            report(figures)
    p.set_defaults(func=go)
