"""The API every system test uses: build image variants, boot them under QEMU
(QEMU's own loader, U-Boot bootz, EDK2, U-Boot's UEFI), read the demo
payload's report, drive a gdbstub.

Every boot runs one qemu-system-arm with `-nic none`, in a temporary
directory of its own, under a timeout; the process group (QEMU and, when
asked, swtpm) is killed when the boot ends, so nothing is left behind.

A typical test:

    import harness

    def test_virt_svc():
        r = harness.boot_kernel(harness.image(), machine="virt", cpu="cortex-a15")
        harness.check_kernel_entry(r, r1=0xffffffff, mode="svc")

What is here
------------
Boots (each returns a Result: console, report, returncode, timed_out, ...):
    boot_kernel(image, machine, ...)        QEMU's own loader (-kernel)
    boot_loaded(start, loads, ...)          files placed by -device loader, started at `start`
    boot_uboot(image, load_addr, ...)       U-Boot bootz from an environment in flash
    boot_edk2(image, append, esp, ...)      EDK2: -kernel/-append and/or a FAT volume
    boot_edk2_shell(image, args, esp, ...)  EDK2's shell with a startup.nsh
    boot_uboot_efi(image, bootargs, ...)    U-Boot's bootefi from a FAT volume
  common options: cpu, hyp, memory, smp, devices, extra, swtpm, rng, ramfb,
  semihosting, timeout, input, stop_on, stream, gdb (see _boot).
Checks and parsers: check_kernel_entry, parse_report / Report, parse_uefi /
  UefiReport, expected_virtual_map, decode_display, unescape.
Builds (once per test run, whichever worker asks first): image(variant |
  payload_file), payload(variant), payload_padded(size), payload_elf(),
  image_elf(img), elf_symbols(elf), loader(name, defines); once_per_run(key,
  make) for files a test module makes itself.
Files: workdir(), fat_image(), uboot_env_image(), edk2_vars_copy(),
  patched_copy(), dump_dtb().
Host commands: run_tool(args, timeout) runs one (an `orvek` subcommand, say)
  as a process group that an interrupted run also ends; processes_below(pid)
  and still_running(pid, start) look at processes.
Debugging: gdb_boot(boot_fn, ...) yields a Gdb (break_at, cont, registers,
  read_words, read_bytes, symbol_at); run_gdb(script, timeout) runs a gdb
  batch session to its end, its QEMU (`target remote | qemu ...`) included.

The demo payload's report
-------------------------
The demo payload (payload/) prints one fact per line on the console, as

    orvek-payload: KEY=VALUE

Values of numbers are hexadecimal with 0x and 8 digits (16 for 64-bit
values) unless noted; strings stand as they are, with bytes outside
printable ASCII and the backslash written as \\xNN. The lines, in order:

    begin=orvek-demo           first line of every report
    r0= r1= r2=                the registers at entry
    cpsr=                      the CPSR at entry
    mode=                      usr fiq irq svc mon abt hyp und sys (or unknown)
    masks=                     the masked ones of a, i, f (e.g. "aif"), or "none"
    sctlr=                     SCTLR (not read in usr)
    hsctlr=                    HSCTLR, only in hyp
    mmu= dcache= icache=       on/off: bits M, C, I of HSCTLR in hyp, else SCTLR
    pc=                        the address the payload runs at (its first byte)
    size=                      its own length, padding included
    crc= crc-expected=         CRC32 of its unpacked bytes / the one recorded at build
    checksum=                  ok or bad
    boot-data=                 fdt, atags or unknown: what r2 points at
    fdt-size=                  the devicetree's totalsize (fdt only)
    fdt-rsv=                   number of memory reservations, decimal (fdt only)
    console=                   pl011@0x... or semihosting
    chosen.bootargs=           /chosen "bootargs" when present
    (UEFI road: further lines, see parse helpers below)
    end=                       psci-hvc, psci-smc or semihosting: how it powers off

The payload finds its UART through the devicetree (/chosen stdout-path, else
the first "arm,pl011"); where r2 points at a tag list it writes through
semihosting, so boots pass -semihosting by default. It powers the machine
off with PSCI SYSTEM_OFF (the /psci method), else semihosting
SYS_EXIT_EXTENDED with code 0 when its checksum matched, 1 when not.
"""
import atexit
import binascii
import contextlib
import dataclasses
import fcntl
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import uuid
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.path.join(ROOT, "build")
IMAGE_BUILD = os.path.join(BUILD, "image")
PAYLOAD_DIR = os.path.join(IMAGE_BUILD, "payload")
TEST_BUILD = os.path.join(BUILD, "system-test")
LOADERS_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "loaders")

QEMU = "qemu-system-arm"
UBOOT_BIN = "/usr/lib/u-boot/qemu_arm/u-boot.bin"
EDK2_CODE = "/usr/share/AAVMF/AAVMF32_CODE.fd"
EDK2_VARS = "/usr/share/AAVMF/AAVMF32_VARS.fd"
# U-Boot for qemu_arm keeps its environment in the second flash bank.
UBOOT_ENV_SIZE = 0x40000
PFLASH_SIZE = 64 << 20

DEFAULT_TIMEOUT = 20.0
# U-Boot's load address for the image; far enough above RAM start that a
# small payload needs no relocation, low enough for 128 MiB of RAM.
UBOOT_LOAD_ADDR = 0x40800000

# Facts of the machines the tests use: RAM start, the machine type that
# QEMU's loader passes in r1, and what r2 points at under -kernel.
MACHINES = {
    "virt": {"ram": 0x40000000, "cpu": "cortex-a15", "mach_type": 0xFFFFFFFF, "boot_data": "fdt"},
    "vexpress-a9": {"ram": 0x60000000, "cpu": None, "mach_type": 0x8E0, "boot_data": "atags"},
    "vexpress-a15": {"ram": 0x80000000, "cpu": None, "mach_type": 0x8E0, "boot_data": "atags"},
    "versatilepb": {"ram": 0x0, "cpu": None, "mach_type": 0x183, "boot_data": "atags"},
    "realview-eb": {"ram": 0x0, "cpu": None, "mach_type": 0x33B, "boot_data": "atags"},
    "realview-eb-mpcore": {"ram": 0x0, "cpu": None, "mach_type": 0x33B, "boot_data": "atags"},
    "realview-pbx-a9": {"ram": 0x0, "cpu": None, "mach_type": 0x76D, "boot_data": "atags"},
}

KERNEL_OFFSET = 0x8000
PAYLOAD_LINE = re.compile(r"^orvek-payload: ([A-Za-z0-9_.\[\]-]+)=(.*)$", re.M)
# Terminal escapes as firmware consoles send them: control sequences with
# any parameter bytes (EDK2's mode set "ESC [=3h", "ESC [?25l"), intermediate
# and final bytes; operating-system commands ended by BEL or ESC \; character
# set selection; and the two-byte escapes.
ANSI_ESCAPE = re.compile(r"\x1b(\[[0-?]*[ -/]*[@-~]|\][^\x07\x1b]*(\x07|\x1b\\)|[()*+][ -~]|[0-Z\\^_`-~])")


try:
    import pytest
except ImportError:  # `orvek boot` uses the harness under any python3
    pytest = None

if pytest is not None:
    Skip = pytest.skip.Exception
else:
    class Skip(Exception):
        """Raised by a test whose client is not available here."""


def skip(why):
    """End the test as skipped: its client is not available here."""
    if pytest is not None:
        pytest.skip(why)
    raise Skip(why)


def require(*programs):
    """Skip the test unless every program is on PATH or is an existing file."""
    for prog in programs:
        if not (os.path.exists(prog) or shutil.which(prog)):
            skip(f"{prog} not available")


# ---------------------------------------------------------------------------
# The payload's report


class Report:
    """The demo payload's report: KEY=VALUE lines in the order printed.

    report["r1"] is the last value printed for a key (a str); report.all(k)
    lists every value of a key that is printed more than once; report.int(k)
    reads a number (0x... or decimal); `k in report` tests presence.
    """

    def __init__(self, pairs):
        self.pairs = list(pairs)
        self.values = {}
        for k, v in self.pairs:
            self.values[k] = v

    def __contains__(self, key):
        return key in self.values

    def __getitem__(self, key):
        return self.values[key]

    def get(self, key, default=None):
        return self.values.get(key, default)

    def all(self, key):
        return [v for k, v in self.pairs if k == key]

    def int(self, key, default=None):
        if key not in self.values:
            if default is not None:
                return default
            raise KeyError(f"payload report has no {key!r}")
        return int(self.values[key], 0)

    def keys(self):
        return self.values.keys()

    def with_prefix(self, prefix):
        """{rest-of-key: value} for every key that starts with prefix."""
        return {k[len(prefix):]: v for k, v in self.pairs if k.startswith(prefix)}

    @property
    def complete(self):
        """True when the payload got from its first line to its power-off line."""
        return "begin" in self.values and "end" in self.values

    def __repr__(self):
        return f"Report({self.pairs!r})"


def parse_report(console):
    """The payload's report in console text (the first report if the machine ran it twice)."""
    pairs = []
    for m in PAYLOAD_LINE.finditer(console):
        key, value = m.group(1), m.group(2).rstrip("\r")
        if key == "begin" and pairs:
            break
        pairs.append((key, value))
    return Report(pairs)


def unescape(value):
    """A report string back to bytes (\\xNN as written by the payload)."""
    return re.sub(rb"\\x([0-9a-f]{2})", lambda m: bytes([int(m.group(1), 16)]), value.encode("latin-1"))


def strip_ansi(text):
    return ANSI_ESCAPE.sub("", text).replace("\r", "")


# ---------------------------------------------------------------------------
# The UEFI road's part of the report
#
# When /chosen holds "orvek,uefi-system-table", the payload goes on with:
#
#   road=uefi
#   chosen.properties=NAME NAME ...      /chosen's property names in order
#   chosen.uefi-system-table=0x...       (16 digits) and uefi-mmap-start (16),
#   chosen.uefi-mmap-size= -desc-size= -desc-ver=   (8 digits; "len:N" if odd)
#   mmap.header=MAP_SIZE DESC_SIZE DESC_VER MAP_KEY BUFF_SIZE
#                                        the snapshot record before the descriptors
#   mmap.desc=TYPE PHYS VIRT PAGES ATTR  one per descriptor of the final map
#                                        (TYPE decimal, the rest 64-bit hex)
#   mmap.count=N  mmap.crc=CRC32 of the map's bytes
#   st.signature= st.signature-ok=yes|no st.revision= st.fw-revision=
#   st.fw-vendor=TEXT  st.config-count=N
#   st.config-table=RAW PHYS [translated]  the ConfigurationTable pointer, and
#                                        where it is through the final map
#   config=GUID RAW PHYS                 one per configuration-table entry;
#                                        PHYS is RAW translated through the
#                                        runtime descriptors when it is virtual
#   then, for the tables this system leaves:
#   cpu-state=ENTRY_CPSR ENTRY_SCTLR EXIT_CPSR EXIT_SCTLR
#   display=OFFSET HEX                   the 64-byte display record
#   tpm-log.size= tpm-log.final-preboot= tpm-log.format= tpm-log.crc=
#   tpm-log.data=OFFSET HEX              64 bytes a line
#   initrd.base= initrd.size= initrd.crc=CRC32 of its bytes
#   random-seed.size=  random-seed.data=OFFSET HEX
#   memreserve=OFFSET HEX                the 16-byte record
#   boot-memmap=MAP_SIZE DESC_SIZE DESC_VER MAP_KEY BUFF_SIZE  (its table's record)
#   error=TEXT                           a value the payload could not follow

EFI_MEMORY_RUNTIME = 1 << 63
GUIDS = {
    "efi-dtb": "b1b621d5-f19c-41a5-830b-d9152c69aae0",
    "cpu-state": "ef79e4aa-3c3d-4989-b902-07a943e550d2",
    "display": "e03fc20a-85dc-406e-b90e-4ab502371d95",
    "tpm-log": "b7799cb0-eca2-4943-9667-1fae07b747fa",
    "initrd": "5568e427-68fc-4f3d-ac74-ca555231cc68",
    "random-seed": "1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b",
    "memreserve": "888eb0c6-8ede-4ff5-a8f0-9aee5cb977c2",
    "boot-memmap": "800f683f-d08b-423a-a293-965c3c6fe2b4",
    "tcg2-final-events": "1e2ed096-30e2-4254-bd89-863bbef82325",
    "rt-properties": "eb66918a-7eef-402a-842e-931d21c38ae9",
}


@dataclasses.dataclass
class Descriptor:
    type: int
    phys: int
    virt: int
    pages: int
    attr: int

    @property
    def runtime(self):
        return bool(self.attr & EFI_MEMORY_RUNTIME)


def _hex_blob(report, key):
    data = bytearray()
    for v in report.all(key):
        off, hexdata = v.split(" ", 1)
        off = int(off, 0)
        data[off:off + len(hexdata) // 2] = bytes.fromhex(hexdata)
    return bytes(data)


class UefiReport:
    """The UEFI part of a payload report, decoded (see the lines above).

    chosen: {name without "orvek,": int} of the five UEFI properties;
    chosen_properties: [names in order]; descriptors: [Descriptor];
    mmap_header: (map_size, desc_size, desc_ver, map_key, buff_size);
    config: [(guid, raw, phys)]; tables: {guid: phys}; cpu_state: 4 ints or
    None; display: {field: value} or None; tpm_log: dict or None; initrd:
    (base, size, crc) or None; random_seed: bytes or None; memreserve: bytes
    or None; boot_memmap: 5 ints or None; errors: [text].
    """

    def __init__(self, report):
        self.report = report
        self.present = report.get("road") == "uefi"
        self.chosen = {}
        for k, v in report.with_prefix("chosen.").items():
            if k.startswith("uefi-") and not v.startswith("len:"):
                self.chosen[k] = int(v, 0)
        self.chosen_properties = report.get("chosen.properties", "").split()
        hdr = report.get("mmap.header")
        self.mmap_header = tuple(int(x, 0) for x in hdr.split()) if hdr else None
        self.descriptors = [Descriptor(int(t), *(int(x, 0) for x in rest))
                            for t, *rest in (v.split() for v in report.all("mmap.desc"))]
        self.mmap_crc = report.int("mmap.crc", 0) if "mmap.crc" in report else None
        self.config = []
        for v in report.all("config"):
            guid, raw, phys = v.split()
            self.config.append((guid, int(raw, 0), int(phys, 0)))
        self.tables = {g: p for g, _, p in self.config}
        cs = report.get("cpu-state")
        self.cpu_state = tuple(int(x, 0) for x in cs.split()) if cs else None
        self.display = decode_display(_hex_blob(report, "display")) if "display" in report else None
        self.tpm_log = None
        if "tpm-log.size" in report:
            self.tpm_log = {"size": report.int("tpm-log.size"),
                            "final_preboot": report.int("tpm-log.final-preboot"),
                            "format": report.int("tpm-log.format"),
                            "data": _hex_blob(report, "tpm-log.data")}
        self.initrd = None
        if "initrd.base" in report:
            self.initrd = (report.int("initrd.base"), report.int("initrd.size"),
                           report.int("initrd.crc") if "initrd.crc" in report else None)
        self.random_seed = _hex_blob(report, "random-seed.data") if "random-seed.size" in report else None
        self.memreserve = _hex_blob(report, "memreserve") if "memreserve" in report else None
        bm = report.get("boot-memmap")
        self.boot_memmap = tuple(int(x, 0) for x in bm.split()) if bm else None
        self.errors = report.all("error")

    def table(self, name):
        """Physical address of a configuration table by GUIDS name (or GUID), or None."""
        return self.tables.get(GUIDS.get(name, name))

    @property
    def runtime_descriptors(self):
        return [d for d in self.descriptors if d.runtime]


def parse_uefi(result_or_report):
    rep = getattr(result_or_report, "report", result_or_report)
    return UefiReport(rep)


DISPLAY_FIELDS = [  # (name, offset, size) of the 64-byte display record
    ("display_type", 0x0F, 1), ("width", 0x12, 2), ("height", 0x14, 2), ("depth", 0x16, 2),
    ("base_low", 0x18, 4), ("frame_size", 0x1C, 4), ("line_length", 0x24, 2),
    ("red_size", 0x26, 1), ("red_pos", 0x27, 1), ("green_size", 0x28, 1), ("green_pos", 0x29, 1),
    ("blue_size", 0x2A, 1), ("blue_pos", 0x2B, 1), ("reserved_size", 0x2C, 1), ("reserved_pos", 0x2D, 1),
    ("fixed_one", 0x32, 2), ("flags", 0x36, 4), ("base_high", 0x3A, 4),
]


def decode_display(data):
    if len(data) < 64:
        return None
    out = {"raw": data}
    for name, off, size in DISPLAY_FIELDS:
        out[name] = int.from_bytes(data[off:off + size], "little")
    return out


def expected_virtual_map(descriptors, novamap=False):
    """VirtualStart each runtime descriptor should get, in map order: from
    0x20000000 up, keeping the offset within 64 KiB; a region that starts on
    2 MiB and spans at least 2 MiB starts on a 2 MiB boundary; with novamap
    the physical address. Returns [(phys, expected_virt)]."""
    out = []
    nxt = 0x20000000

    def up(v, m):
        return ((v - 1) | (m - 1)) + 1

    for d in descriptors:
        if not d.runtime:
            continue
        if novamap:
            out.append((d.phys, d.phys))
            continue
        off = d.phys % 0x10000
        size = d.pages * 4096 + off
        nxt = up(nxt, 0x200000 if d.phys % 0x200000 == 0 and size >= 0x200000 else 0x10000)
        out.append((d.phys, nxt + off))
        nxt += size
    return out


# ---------------------------------------------------------------------------
# Running QEMU


@dataclasses.dataclass
class Result:
    """What one boot gave.

    console: the console text (serial and semihosting), ANSI escapes and
    carriage returns stripped; raw: the bytes as they came; stderr: QEMU's own
    messages; returncode: QEMU's exit status (None when killed); timed_out:
    the timeout ended it; stopped: a `stop_on` text ended it; seconds: wall
    time; report: the parsed payload report; cmd: the QEMU command line;
    stream_error: the first exception the `stream` raised (the console was
    still read to the end).
    """

    console: str
    raw: bytes
    stderr: str
    returncode: object
    timed_out: bool
    stopped: bool
    seconds: float
    report: Report
    cmd: list
    stream_error: object = None

    @property
    def powered_off(self):
        """The payload ran to its end and QEMU exited cleanly."""
        return self.returncode == 0 and not self.timed_out and self.report.complete

    def describe(self):
        """Text for assertion messages: how it ended and the console."""
        how = "timed out" if self.timed_out else f"rc={self.returncode}"
        return (f"[{how}, {self.seconds:.2f}s]\n$ {' '.join(self.cmd)}\n--- console ---\n{self.console}"
                f"\n--- stderr ---\n{self.stderr}")


def _kill_group(proc):
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


# Every process group started here and not yet reaped: killed when the test
# run ends by any road (its own groups do not see a Ctrl-C on the terminal).
# Re-entrant, as an interrupt handler takes it on the thread that may hold it.
_live = set()
_live_lock = threading.RLock()


def _track(proc):
    with _live_lock:
        _live.add(proc)
    return proc


def _untrack(proc):
    with _live_lock:
        _live.discard(proc)


def _live_now():
    """The live groups and work directories, to end later what came after."""
    with _live_lock:
        return set(_live), set(_live_dirs)


@atexit.register
def _kill_live(grace=1.0, keep=(set(), set())):
    """End every live group but those in `keep` (as _live_now gave it): asked
    first (an `orvek` command run by a test then ends its own QEMU), killed
    after `grace` seconds; then remove the work directories they used."""
    with _live_lock:
        procs = [p for p in _live if p not in keep[0]]
    for p in procs:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(p.pid, signal.SIGTERM)
    deadline = time.monotonic() + grace
    while any(p.poll() is None for p in procs) and time.monotonic() < deadline:
        time.sleep(0.02)
    for p in procs:
        _kill_group(p)
    for p in procs:
        with contextlib.suppress(Exception):
            p.wait(timeout=5)
    for p in procs:
        _untrack(p)
    with _live_lock:
        dirs = [d for d in _live_dirs if d not in keep[1]]
        _live_dirs.difference_update(dirs)
    for d in dirs:
        shutil.rmtree(d, ignore_errors=True)


def _proc_stat(pid):
    """(parent pid, start time, state, name) of a process, or None when it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            head, rest = f.read().rsplit(")", 1)
    except (OSError, ValueError):
        return None
    fields = rest.split()
    return int(fields[1]), fields[19], fields[0], head.split("(", 1)[1]


def processes_below(pid=None):
    """{pid: (parent pid, start time, name)} of every process below `pid`
    (this process), whatever session or group it is in."""
    stats = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            st = _proc_stat(int(name))
            if st:
                stats[int(name)] = st
    below, todo = {}, [pid or os.getpid()]
    while todo:
        parent = todo.pop()
        for p, (ppid, start, _, comm) in stats.items():
            if ppid == parent and p not in below:
                below[p] = (ppid, start, comm)
                todo.append(p)
    return below


def still_running(pid, start):
    """Whether the process `pid` that started at `start` runs (a zombie does not)."""
    st = _proc_stat(pid)
    return st is not None and st[1] == start and st[2] != "Z"


def run_tool(args, timeout=60, cwd=None):
    """Run a host command (an `orvek` subcommand, say) to its end in a process
    group of its own that an interrupted test run also ends; returns a
    CompletedProcess with text stdout and stderr, or raises
    subprocess.TimeoutExpired after killing it."""
    proc = _track(subprocess.Popen([str(a) for a in args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True, errors="replace", cwd=cwd,
                                   start_new_session=True))
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        # SIGTERM first, so that a command running QEMU ends it too.
        with contextlib.suppress(ProcessLookupError):
            os.killpg(proc.pid, signal.SIGTERM)
        try:
            proc.communicate(timeout=5)
        except subprocess.TimeoutExpired:
            _kill_group(proc)
            proc.communicate()
        raise
    finally:
        _untrack(proc)
    return subprocess.CompletedProcess(proc.args, proc.returncode, out, err)


def run_qemu(args, timeout=DEFAULT_TIMEOUT, input=None, stop_on=None, stream=None, cwd=None,
             helpers=()):
    """Run `QEMU args...` to its end and return a Result.

    input: list of (text, data) pairs: once `text` has appeared on the
    console (after the previous pair's text), `data` (str or bytes) is typed.
    stop_on: a text (or list of texts) that ends the run as soon as it
    appears (QEMU is killed; Result.stopped is set).
    stream: a file-like object that receives the console as it arrives.
    helpers: processes started for this run (swtpm); killed with it.
    """
    cmd = [QEMU] + [str(a) for a in args]
    stops = [stop_on] if isinstance(stop_on, str) else list(stop_on or ())
    script = [(t, d.encode() if isinstance(d, str) else d) for t, d in (input or ())]
    t0 = time.monotonic()
    try:
        proc = _track(subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                       cwd=cwd, start_new_session=True))
    except BaseException:
        for h in helpers:
            _stop_helper(h)
        raise
    out = bytearray()
    err = bytearray()
    state = {"stopped": False, "script_pos": 0, "search_from": 0}
    lock = threading.Lock()

    def read_out():
        while True:
            chunk = proc.stdout.read1(65536) if hasattr(proc.stdout, "read1") else proc.stdout.read(1)
            if not chunk:
                return
            with lock:
                out.extend(chunk)
                if stream is not None:
                    try:
                        stream.write(chunk.decode("utf-8", "replace"))
                        stream.flush()
                    except Exception as e:  # noqa: BLE001 - keep draining; the test sees it in the Result
                        state.setdefault("stream_error", e)
                text = strip_ansi(out.decode("latin-1"))
                while state["script_pos"] < len(script):
                    want, data = script[state["script_pos"]]
                    at = text.find(want, state["search_from"])
                    if at < 0:
                        break
                    state["search_from"] = at + len(want)
                    state["script_pos"] += 1
                    try:
                        proc.stdin.write(data)
                        proc.stdin.flush()
                    except OSError:
                        pass
                if any(s in text for s in stops):
                    state["stopped"] = True
                    _kill_group(proc)

    def read_err():
        while True:
            chunk = proc.stderr.read(4096)
            if not chunk:
                return
            err.extend(chunk)

    readers = [threading.Thread(target=read_out, daemon=True), threading.Thread(target=read_err, daemon=True)]
    for t in readers:
        t.start()
    timed_out = False
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        timed_out = True
    finally:
        _kill_group(proc)
        proc.wait()
        _untrack(proc)
        for h in helpers:
            _stop_helper(h)
        for t in readers:
            t.join(timeout=5)
        for f in (proc.stdin, proc.stdout, proc.stderr):
            with contextlib.suppress(OSError):
                f.close()
    seconds = time.monotonic() - t0
    console = strip_ansi(bytes(out).decode("utf-8", "replace"))
    rc = None if (timed_out or state["stopped"]) else proc.returncode
    return Result(console=console, raw=bytes(out), stderr=bytes(err).decode("utf-8", "replace"),
                  returncode=rc, timed_out=timed_out and not state["stopped"], stopped=state["stopped"],
                  seconds=seconds, report=parse_report(console), cmd=cmd,
                  stream_error=state.get("stream_error"))


def _stop_helper(proc):
    if proc.poll() is None:
        _kill_group(proc)
    with contextlib.suppress(Exception):
        proc.wait(timeout=5)
    _untrack(proc)


# Work directories in use: an interrupted run removes them after it has
# ended the processes working in them.
_live_dirs = set()


@contextlib.contextmanager
def workdir(prefix="orvek-"):
    """A temporary directory of its own for one boot; removed afterwards."""
    d = tempfile.mkdtemp(prefix=prefix)
    with _live_lock:
        _live_dirs.add(d)
    try:
        yield d
    finally:
        shutil.rmtree(d, ignore_errors=True)
        with _live_lock:
            _live_dirs.discard(d)


def machine_args(machine="virt", cpu=None, hyp=False, secure=False, memory=None, smp=None, gic=None):
    """-M/-cpu/-m/-smp for a machine; hyp turns on the virtualization extensions."""
    props = []
    if hyp:
        props.append("virtualization=on")
    if secure:
        props.append("secure=on")
    if gic:
        props.append(f"gic-version={gic}")
    args = ["-M", ",".join([machine] + props)]
    cpu = cpu or MACHINES.get(machine, {}).get("cpu")
    if cpu:
        args += ["-cpu", cpu]
    if memory:
        args += ["-m", str(memory)]
    if smp:
        args += ["-smp", str(smp)]
    return args


def console_args(semihosting=True):
    """Serial and semihosting output on one stdio chardev, no monitor, no display."""
    args = ["-nic", "none", "-display", "none", "-monitor", "none",
            "-chardev", "stdio,id=con,mux=on,signal=off", "-serial", "chardev:con",
            "-audiodev", "none,id=snd0"]
    if semihosting:
        args += ["-semihosting-config", "enable=on,target=native,chardev=con"]
    return args


def _start_swtpm(tmp):
    require("swtpm")
    state = os.path.join(tmp, "tpm")
    os.makedirs(state, exist_ok=True)
    sock = os.path.join(state, "sock")
    proc = _track(subprocess.Popen(["swtpm", "socket", "--tpmstate", f"dir={state}", "--ctrl",
                                    f"type=unixio,path={sock}", "--tpm2", "--terminate"],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True))
    deadline = time.monotonic() + 15  # a loaded machine starts it late
    while not os.path.exists(sock):
        if proc.poll() is not None or time.monotonic() > deadline:
            _stop_helper(proc)
            raise RuntimeError("swtpm did not start")
        time.sleep(0.01)
    args = ["-chardev", f"socket,id=chrtpm,path={sock}", "-tpmdev", "emulator,id=tpm0,chardev=chrtpm",
            "-device", "tpm-tis-device,tpmdev=tpm0"]
    return proc, args


def _boot(args, tmp, opts, rng_device="virtio-rng-device"):
    """Common options of every boot, then run. Options (all optional):

    cpu, memory, smp, secure, gic: as machine_args; semihosting (default True);
    devices: list of -device specs; extra: raw QEMU arguments;
    swtpm: start a software TPM 2.0 (tpm-tis-device); rng: a virtio RNG;
    ramfb: a ramfb display; gdb: a gdbstub TCP port or socket file (QEMU starts halted, -S);
    timeout, input, stop_on, stream: as run_qemu.
    """
    args = list(args) + console_args(opts.get("semihosting", True))
    helpers = []
    for dev in opts.get("devices", ()):
        args += ["-device", dev]
    if opts.get("rng"):
        args += ["-device", rng_device]
    if opts.get("ramfb"):
        args += ["-device", "ramfb"]
    if opts.get("gdb"):
        gdb = opts["gdb"]
        where = f"tcp:127.0.0.1:{gdb}" if isinstance(gdb, int) else f"unix:{gdb},server=on,wait=off"
        args += ["-S", "-gdb", where]
    if opts.get("swtpm"):
        proc, tpm_args = _start_swtpm(tmp)
        helpers.append(proc)
        args += tpm_args
    args += list(opts.get("extra", ()))
    return run_qemu(args, timeout=opts.get("timeout", DEFAULT_TIMEOUT), input=opts.get("input"),
                    stop_on=opts.get("stop_on"), stream=opts.get("stream"), cwd=tmp, helpers=helpers)


_MACHINE_KEYS = ("cpu", "hyp", "secure", "memory", "smp", "gic")


def _machine(machine, opts):
    return machine_args(machine, **{k: opts[k] for k in _MACHINE_KEYS if k in opts})


# ---------------------------------------------------------------------------
# The boot-loader road


def boot_kernel(image, machine="virt", dtb=None, initrd=None, append=None, loads=(), **opts):
    """Boot `image` with QEMU's own loader (-kernel): RAM + 0x10000, r2 = the
    devicetree on virt, a tag list elsewhere (or `dtb`).

    loads: extra (file, address) pairs placed with -device loader (raw).
    Other options: see _boot (cpu, hyp, memory, smp, devices, extra, swtpm,
    rng, ramfb, gdb, timeout, input, stop_on, stream, semihosting).
    """
    with workdir() as tmp:
        args = _machine(machine, opts) + ["-kernel", image]
        if dtb:
            args += ["-dtb", dtb]
        if initrd:
            args += ["-initrd", initrd]
        if append is not None:
            args += ["-append", append]
        for path, addr in loads:
            args += ["-device", f"loader,file={path},addr={addr:#x},force-raw=on"]
        return _boot(args, tmp, opts)


def boot_loaded(start, loads, machine="virt", **opts):
    """Boot with no -kernel: every (file, address) of `loads` placed with
    -device loader (raw), the processor started at `start`. Unlike -kernel,
    this also reaches the flash at address 0 on virt. Options: see _boot."""
    with workdir() as tmp:
        args = _machine(machine, opts)
        for path, addr in loads:
            args += ["-device", f"loader,file={path},addr={addr:#x},force-raw=on"]
        args += ["-device", f"loader,addr={start:#x},cpu-num=0"]
        return _boot(args, tmp, opts)


def uboot_env_image(path, env, size=UBOOT_ENV_SIZE, flash_size=PFLASH_SIZE):
    """Write a U-Boot environment (a CRC32, then k=v\\0... to `size`) padded to
    a flash bank. `env` is a dict or a list of "k=v" strings."""
    items = [f"{k}={v}" for k, v in env.items()] if isinstance(env, dict) else list(env)
    data = b"".join(s.encode() + b"\0" for s in items) + b"\0"
    if len(data) > size - 4:
        raise ValueError("U-Boot environment too large")
    data = data.ljust(size - 4, b"\0")
    with open(path, "wb") as f:
        f.write(struct.pack("<I", zlib.crc32(data) & 0xFFFFFFFF) + data)
        f.truncate(flash_size)
    return path


def _uboot_args(machine, tmp, env, opts):
    require(UBOOT_BIN)
    envimg = uboot_env_image(os.path.join(tmp, "uenv.img"), env)
    return _machine(machine, opts) + ["-bios", UBOOT_BIN,
                                      "-drive", f"if=pflash,unit=1,format=raw,file={envimg}"]


def boot_uboot(image, machine="virt", load_addr=UBOOT_LOAD_ADDR, bootargs=None, env=None,
               bootcmd=None, **opts):
    """Boot `image` with U-Boot's bootz: the image placed at load_addr with
    -device loader, U-Boot's environment in flash (bootdelay=0), then
    `bootz load_addr - ${fdtcontroladdr}` (or `bootcmd`). hyp=True starts
    U-Boot in HYP, and bootz enters the image in HYP. env: more variables.
    Other options: see _boot.
    """
    with workdir() as tmp:
        e = {"bootdelay": "0"}
        if bootargs is not None:
            e["bootargs"] = bootargs
        e.update(env or {})
        e["bootcmd"] = bootcmd or f"bootz {load_addr:#x} - ${{fdtcontroladdr}}"
        args = _uboot_args(machine, tmp, e, opts)
        args += ["-device", f"loader,file={image},addr={load_addr:#x},force-raw=on"]
        return _boot(args, tmp, opts)


# ---------------------------------------------------------------------------
# FAT volumes and the UEFI road


def fat_image(path, files, size_kib=16384, label="ORVEKESP"):
    """A FAT volume (no partition table) made with mtools. `files` maps paths
    in the volume ("EFI/BOOT/BOOTARM.EFI") to a host file path or bytes."""
    require("mkfs.vfat", "mcopy", "mmd")
    subprocess.run(["mkfs.vfat", "-C", "-n", label, path, str(size_kib)], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    made = set()
    tmp = os.path.dirname(os.path.abspath(path))
    for n, (name, content) in enumerate(sorted(files.items())):
        parts = name.strip("/").split("/")
        for i in range(1, len(parts)):
            d = "/".join(parts[:i])
            if d not in made:
                subprocess.run(["mmd", "-i", path, "::/" + d], check=True, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
                made.add(d)
        src = content
        if isinstance(content, (bytes, bytearray)):
            src = os.path.join(tmp, f".fatfile{n}")
            with open(src, "wb") as f:
                f.write(content)
        subprocess.run(["mcopy", "-i", path, src, "::/" + "/".join(parts)], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return path


def edk2_vars_copy(dest):
    """A writable copy of EDK2's empty variable store, for tests that boot
    several times with the same variables (pass it as vars_file=)."""
    shutil.copyfile(EDK2_VARS, dest)
    return dest


def _disk_args(img, drive_id, readonly=True):
    ro = ",readonly=on" if readonly else ""
    return ["-drive", f"if=none,id={drive_id},format=raw,file={img}{ro}",
            "-device", f"virtio-blk-device,drive={drive_id}"]


def boot_edk2(image=None, append=None, esp=None, initrd=None, memory=1024, vars_file=None,
              machine="virt", **opts):
    """Boot under EDK2 (AAVMF32) on virt, in SVC (this firmware cannot start in HYP).

    With `image`: QEMU hands it over with -kernel, and `append` becomes the
    load options. With `esp` (a dict as for fat_image): a FAT volume on a
    virtio disk; put the image at "EFI/BOOT/BOOTARM.EFI" to boot it as
    removable media (-boot menu=on,splash-time=0 keeps that fast). Both may
    be given. initrd: -initrd (EDK2 offers it through LoadFile2).
    vars_file: a variable store to use in place of a fresh copy.
    Other options: see _boot (rng gives virtio-rng-pci here).
    """
    require(EDK2_CODE, EDK2_VARS)
    with workdir() as tmp:
        if vars_file is None:
            vars_file = edk2_vars_copy(os.path.join(tmp, "vars.fd"))
        opts.setdefault("memory", memory)
        args = _machine(machine, opts) + [
            "-drive", f"if=pflash,format=raw,readonly=on,file={EDK2_CODE}",
            "-drive", f"if=pflash,format=raw,file={vars_file}",
            "-boot", "menu=on,splash-time=0"]
        if image:
            args += ["-kernel", image]
        if append is not None:
            args += ["-append", append]
        if initrd:
            args += ["-initrd", initrd]
        if esp:
            args += _disk_args(fat_image(os.path.join(tmp, "esp.img"), esp), "esp")
        return _boot(args, tmp, opts, rng_device="virtio-rng-pci")


def boot_edk2_shell(image, args="", esp=None, name="orvek.efi", **opts):
    """Boot `image` from EDK2's shell, so that its load options are a shell
    command line ("orvek.efi ARGS", program name included) and it runs from
    the FAT volume (its own volume holds the files of `esp`). A startup.nsh
    starts it; the shell's countdown is cut short by a key. Slower than
    boot_edk2 (about 3 s). Options as boot_edk2.
    """
    files = dict(esp or {})
    files[name] = image
    files["startup.nsh"] = f"fs0:\r\n{name} {args}\r\n".encode()
    opts.setdefault("timeout", 40)
    opts["input"] = [("in 4 seconds", "x")] + list(opts.get("input", ()))
    return boot_edk2(None, esp=files, **opts)


def boot_uboot_efi(image, bootargs=None, esp=None, machine="virt", load_addr=UBOOT_LOAD_ADDR,
                   name="orvek.efi", env=None, **opts):
    """Boot `image` through U-Boot's UEFI (bootefi) on virt: the image goes on
    a FAT volume (with the files of `esp`), U-Boot loads it and runs
    `bootefi load_addr ${fdtcontroladdr}`; bootargs become the load options.
    hyp=True runs the application in HYP (with the HYP MMU on).
    Other options: see _boot.
    """
    with workdir() as tmp:
        files = dict(esp or {})
        files[name] = image
        img = fat_image(os.path.join(tmp, "esp.img"), files)
        e = {"bootdelay": "0"}
        if bootargs is not None:
            e["bootargs"] = bootargs
        e.update(env or {})
        e["bootcmd"] = f"virtio scan; load virtio 0 {load_addr:#x} {name}; bootefi {load_addr:#x} ${{fdtcontroladdr}}"
        args = _uboot_args(machine, tmp, e, opts) + _disk_args(img, "esp")
        return _boot(args, tmp, opts)


# ---------------------------------------------------------------------------
# Checks


def check_kernel_entry(result, r1=None, r2=None, mode="svc", pc=None, boot_data=None, masks=None):
    """Assert the kernel entry convention from the payload's report: it ran to
    its end; r0 = 0; r1, r2, pc, masks as given (None: not checked; r2 may
    also be a callable taking the value); `mode`; MMU and D-cache off (of
    HSCTLR in HYP); the checksum over every byte matches."""
    rep = result.report
    assert rep.complete, "payload report incomplete\n" + result.describe()

    def eq(key, want):
        got = rep.int(key)
        assert got == want, f"{key}={got:#x}, want {want:#x}\n" + result.describe()

    eq("r0", 0)
    if r1 is not None:
        eq("r1", r1)
    if callable(r2):
        assert r2(rep.int("r2")), f"r2={rep['r2']} not as expected\n" + result.describe()
    elif r2 is not None:
        eq("r2", r2)
    if pc is not None:
        eq("pc", pc)
    assert rep["mode"] == mode, f"mode={rep['mode']}, want {mode}\n" + result.describe()
    if masks is not None:
        assert rep["masks"] == masks, f"masks={rep['masks']}, want {masks}\n" + result.describe()
    if mode != "usr":
        assert rep["mmu"] == "off", "MMU on at entry\n" + result.describe()
        assert rep["dcache"] == "off", "D-cache on at entry\n" + result.describe()
    if boot_data is not None:
        assert rep["boot-data"] == boot_data, f"boot-data={rep['boot-data']}\n" + result.describe()
    assert rep["checksum"] == "ok", "payload checksum mismatch\n" + result.describe()


# ---------------------------------------------------------------------------
# Images, payloads and test loaders (built once per test run)
#
# The test runs in several processes (pytest-xdist's workers), each with
# the modules it was given. A build is made by the first process of the run
# that asks for it, under a file lock; the others wait for it and take its
# result, so none sees a file half-written and none builds it again.

_build_lock = threading.RLock()
_cache = {}
_key_locks = {}
ONCE_DIR = os.path.join(TEST_BUILD, "once")
_own_run = f"pid{os.getpid()}-{time.time_ns()}"


def run_id():
    """This test run: the same in every worker (conftest.py sets
    ORVEK_TEST_RUN); outside pytest, this process."""
    return os.environ.get("ORVEK_TEST_RUN") or _own_run


def once_per_run(key, make):
    """make()'s value, made once in this test run: the first process to ask
    calls make() while holding a lock on `key`, and the others, waiting on
    it, get the same value (it must be JSON: paths, numbers, dicts). Files
    that make() writes are whole by the time anyone else goes on. A make()
    may call the harness's builders, which are made the same way."""
    with _build_lock:
        key_lock = _key_locks.setdefault(key, threading.RLock())
    with key_lock:  # threads of this process build different keys side by side
        if key in _cache:
            return _cache[key]
        os.makedirs(ONCE_DIR, exist_ok=True)
        base = os.path.join(ONCE_DIR, re.sub(r"[^A-Za-z0-9_.-]", "_", key))
        with open(base + ".lock", "a") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            try:
                with open(base + ".json") as f:
                    done = json.load(f)
            except (OSError, ValueError):
                done = {}
            if done.get("run") == run_id() and done.get("key") == key:
                value = done["value"]
            else:
                value = make()
                tmp = f"{base}.json.{os.getpid()}.tmp"
                with open(tmp, "w") as f:
                    json.dump({"run": run_id(), "key": key, "value": value}, f)
                os.replace(tmp, base + ".json")
        _cache[key] = value
        return value


def payload(variant="demo"):
    """Path of a demo payload build: "demo", "pad1m" or "pad8m"."""
    name = "demo.bin" if variant == "demo" else f"demo-{variant}.bin"
    path = os.path.join(PAYLOAD_DIR, name)
    if not os.path.exists(path):
        skip(f"{path} not built")
    return path


def payload_padded(size):
    """The demo payload padded with its known pattern to `size` bytes (built
    once per run with payload/pack.py); image(payload_file=...) wraps it."""
    def make():
        raw = os.path.join(PAYLOAD_DIR, "demo.raw")
        if not os.path.exists(raw):
            skip(f"{raw} not built")
        os.makedirs(TEST_BUILD, exist_ok=True)
        out = os.path.join(TEST_BUILD, f"demo-pad{size:#x}.bin")
        tmp_out = f"{out}.{os.getpid()}.tmp"  # another run may be reading `out`
        subprocess.run([sys.executable, os.path.join(ROOT, "payload", "pack.py"), raw, tmp_out,
                        "--pad-to", str(size)], check=True)
        os.replace(tmp_out, out)
        return out
    return once_per_run(f"padded-{size:#x}", make)


def payload_elf():
    return os.path.join(PAYLOAD_DIR, "demo.elf")


def _tools():
    tools = os.path.join(ROOT, "tools")
    if tools not in sys.path:
        sys.path.insert(0, tools)
    from orvek_cli import build  # noqa: E402
    return build


def build_program():
    """The program and the default image built, as `./orvek test` does first
    (conftest.py asks for it once per run); returns the image's path."""
    return once_per_run("program", lambda: _tools().build_image())


def image(variant="demo", payload_file=None):
    """An image built around a demo payload variant ("demo", "pad1m",
    "pad8m") or around `payload_file`; built once per test run and kept
    under build/system-test/. Call it from a module's prepare fixture to
    build before that module's tests run."""
    src = os.path.abspath(payload_file or payload(variant))
    if payload_file is None:
        stem = variant
    else:
        # Named by content too: two payloads of one name (each in a test's
        # own directory) get images of their own.
        with open(src, "rb") as f:
            crc = zlib.crc32(f.read())
        stem = f"p-{os.path.basename(src).replace('.', '_')}-{crc:08x}"
    out = os.path.join(TEST_BUILD, f"orvek-{stem}.img")

    def make():
        os.makedirs(TEST_BUILD, exist_ok=True)
        path = _tools().build_image(payload=src, out=out)
        if not os.path.exists(path):
            skip(f"image {path} was not built")
        return path
    return once_per_run("image-" + stem, make)


def image_elf(img=None):
    """The linked ELF (with symbols) beside an image, for gdb and symbol checks."""
    cands = []
    if img:
        cands += [img + ".elf", os.path.splitext(img)[0] + ".elf"]
    cands.append(os.path.join(BUILD, "orvek.img.elf"))
    for c in cands:
        if os.path.exists(c):
            return c
    skip("no image ELF found")


def elf_symbols(elf):
    """{name: address} of an ELF's symbols (arm-none-eabi-nm)."""
    key = ("syms", elf, os.path.getmtime(elf))
    with _build_lock:
        if key not in _cache:
            _tools()  # puts tools/ on the path
            from orvek_cli import elf as orvek_elf  # noqa: E402
            _cache[key] = orvek_elf.symbols(elf)
        return _cache[key]


def loader(name, march="armv7-a", defines=None):
    """Build tests/system/loaders/<name>.S into a raw binary linked at 0
    (position-independent) and return its path. defines: -D values."""
    src = os.path.join(LOADERS_DIR, name + ".S")
    dflags = [f"-D{k}={v:#x}" if isinstance(v, int) else f"-D{k}={v}" for k, v in sorted((defines or {}).items())]
    tag = name + "-" + march + "".join("-" + d[2:].replace("=", "_") for d in dflags)

    def make():
        os.makedirs(TEST_BUILD, exist_ok=True)
        elf = os.path.join(TEST_BUILD, tag + ".elf")
        out = os.path.join(TEST_BUILD, tag + ".bin")
        tmp = f".{os.getpid()}.tmp"  # another run may be reading the files in place
        subprocess.run(["arm-none-eabi-gcc", f"-march={march}", "-marm", "-nostdlib", "-static",
                        "-Wl,-Ttext=0", "-Wl,--build-id=none", *dflags, "-I", os.path.join(ROOT),
                        src, "-o", elf + tmp], check=True)
        subprocess.run(["arm-none-eabi-objcopy", "-O", "binary", elf + tmp, out + tmp], check=True)
        os.replace(elf + tmp, elf)
        os.replace(out + tmp, out)
        return out
    return once_per_run("loader-" + tag, make)


def patched_copy(src, dest_dir, patches):
    """A copy of a file with bytes replaced: patches maps offset -> bytes
    (negative offsets count from the end). Returns the new path."""
    with open(src, "rb") as f:
        data = bytearray(f.read())
    for off, b in patches.items():
        if off < 0:
            off += len(data)
        data[off:off + len(b)] = b
    out = os.path.join(dest_dir, os.path.basename(src) + ".patched")
    with open(out, "wb") as f:
        f.write(data)
    return out


# ---------------------------------------------------------------------------
# gdbstub


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Gdb:
    """A gdb-multiarch session on a QEMU gdbstub, driven command by command.

        with harness.gdb_boot(harness.boot_kernel, img, machine="virt") as g:
            g.load_symbols(harness.image_elf(img), offset=0x40010000)
            g.break_at("halt_with_message")
            g.cont(timeout=5)           # True when it stopped (breakpoint)
            g.registers()["pc"], g.read_words(addr, 4), g.symbol_at(pc)

    The QEMU run starts halted (-S) and ends when the session closes.
    """

    SENTINEL = "__orvek_gdb_done__"

    def __init__(self, port):
        self.port = port
        self.proc = _track(subprocess.Popen(["gdb-multiarch", "-q", "-nx", "-ex", "set prompt"],
                                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                            stderr=subprocess.STDOUT, text=True, bufsize=1,
                                            start_new_session=True))
        try:
            self.cmd("set pagination off")
            self.cmd("set confirm off")
            self.cmd("set architecture arm")
            self.cmd("set tcp connect-timeout 10")
            target = f"127.0.0.1:{port}" if isinstance(port, int) else port  # a TCP port or a socket file
            out = self.cmd(f"target remote {target}", timeout=15)
            if "Remote debugging" not in out and "0x" not in out:
                raise RuntimeError("gdb could not attach: " + out)
        except BaseException:
            _kill_group(self.proc)
            self.proc.wait()
            _untrack(self.proc)
            raise

    def cmd(self, text, timeout=10):
        """Run one gdb command and return its output."""
        self.proc.stdin.write(text + "\n" + f"echo {self.SENTINEL}\\n\n")
        self.proc.stdin.flush()
        lines = []
        deadline = time.monotonic() + timeout
        result = {}

        def reader():
            for line in self.proc.stdout:
                if self.SENTINEL in line:
                    result["ok"] = True
                    return
                lines.append(line)

        t = threading.Thread(target=reader, daemon=True)
        t.start()
        t.join(max(0.0, deadline - time.monotonic()))
        if t.is_alive():
            # Interrupt the target so gdb gets its prompt back.
            with contextlib.suppress(ProcessLookupError):
                os.killpg(self.proc.pid, signal.SIGINT)
            t.join(5)
            result["timeout"] = True
        out = "".join(lines)
        if result.get("timeout"):
            raise TimeoutError(f"gdb: {text!r} did not finish in {timeout}s\n{out}")
        return out

    def load_symbols(self, elf, offset=0):
        """Symbols of `elf` as if it were loaded `offset` bytes above its link address."""
        return self.cmd(f"symbol-file -o {offset:#x} {elf}")

    def break_at(self, where):
        """A hardware-independent breakpoint at a symbol name or an address."""
        spec = f"*{where:#x}" if isinstance(where, int) else where
        return self.cmd(f"break {spec}")

    def cont(self, timeout=10):
        """Continue; True when the target stopped within the timeout (a
        breakpoint or a fault), False when it had to be interrupted."""
        self.proc.stdin.write("continue\n" + f"echo {self.SENTINEL}\\n\n")
        self.proc.stdin.flush()
        lines = []
        done = threading.Event()

        def reader():
            for line in self.proc.stdout:
                if self.SENTINEL in line:
                    done.set()
                    return
                lines.append(line)

        t = threading.Thread(target=reader, daemon=True)
        t.start()
        stopped = done.wait(timeout)
        if not stopped:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(self.proc.pid, signal.SIGINT)
            done.wait(5)
        self.last_output = "".join(lines)
        return stopped

    def interrupt(self):
        with contextlib.suppress(ProcessLookupError):
            os.killpg(self.proc.pid, signal.SIGINT)

    def registers(self):
        """{name: value} of the core registers (r0..r12, sp, lr, pc, cpsr)."""
        out = self.cmd("info registers")
        regs = {}
        for line in out.splitlines():
            parts = line.split()
            if len(parts) >= 2 and re.fullmatch(r"0x[0-9a-f]+", parts[1]):
                regs[parts[0]] = int(parts[1], 16)
        return regs

    def _examine(self, addr, count, unit):
        """`count` values of gdb's x/ command, each `unit` (w or b) wide."""
        out = self.cmd(f"x/{count}x{unit} {addr:#x}")
        values = []
        for line in out.splitlines():
            if ":" in line:
                values += [int(w, 16) for w in line.split(":", 1)[1].split()]
        return values[:count]

    def read_words(self, addr, count):
        return self._examine(addr, count, "w")

    def read_bytes(self, addr, count):
        return bytes(self._examine(addr, count, "b"))

    def symbol_at(self, addr):
        """The symbol name (with +offset) at an address, or ''."""
        out = self.cmd(f"info symbol {addr:#x}")
        return "" if "No symbol" in out else out.strip()

    def close(self):
        with contextlib.suppress(Exception):
            self.proc.stdin.write("kill\nquit\n")
            self.proc.stdin.flush()
        try:
            self.proc.wait(timeout=3)
        except subprocess.TimeoutExpired:
            _kill_group(self.proc)
            self.proc.wait()
        _untrack(self.proc)


@contextlib.contextmanager
def gdb_boot(boot_fn, *args, **kwargs):
    """Run `boot_fn(*args, gdb=SOCKET, **kwargs)` (any boot_* function) in the
    background with QEMU halted at its first instruction, and yield a Gdb
    attached to it. On exit the session and QEMU end; the boot's Result is
    then in `session.result`."""
    require("gdb-multiarch")
    kwargs.setdefault("timeout", 60)
    # The stub listens on a socket file of this session's own: no port that
    # a test running beside it could take first.
    with workdir("orvek-gdb-") as tmp:
        sock = os.path.join(tmp, "gdb.sock")
        kwargs = dict(kwargs, gdb=sock)
        holder = {}
        t = threading.Thread(target=lambda: holder.setdefault("result", boot_fn(*args, **kwargs)), daemon=True)
        t.start()
        deadline = time.monotonic() + 30  # a loaded machine starts QEMU late
        while not os.path.exists(sock):
            if not t.is_alive() or time.monotonic() > deadline:
                t.join(1)
                r = holder.get("result")
                raise RuntimeError("QEMU gdbstub did not come up" + (f"\n{r.describe()}" if r else ""))
            time.sleep(0.02)
        session = Gdb(sock)
        try:
            yield session
        finally:
            session.close()
            t.join(kwargs["timeout"] + 10)
            session.result = holder.get("result")


GDB_SESSION_VAR = "ORVEK_GDB_SESSION"


def _marked_processes(marker):
    """{pid: start time} of the live processes whose environment holds
    GDB_SESSION_VAR=marker."""
    want = f"{GDB_SESSION_VAR}={marker}".encode()
    found = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/environ", "rb") as f:
                env = f.read().split(b"\0")
        except OSError:
            continue
        st = _proc_stat(int(name))
        if want in env and st and st[2] != "Z":
            found[int(name)] = st[1]
    return found


def _end_marked(marker, grace=5.0):
    """Kill every process of a gdb session, until none is left."""
    deadline = time.monotonic() + grace
    while True:
        live = _marked_processes(marker)
        if not live or time.monotonic() > deadline:
            return
        for pid, start in live.items():
            if still_running(pid, start):
                with contextlib.suppress(ProcessLookupError):
                    os.kill(pid, signal.SIGKILL)
        for pid in live:
            # One this process adopted (conftest.py makes it the subreaper) is reaped here.
            with contextlib.suppress(ChildProcessError):
                os.waitpid(pid, os.WNOHANG)
        time.sleep(0.02)


def run_gdb(script, args=(), timeout=60):
    """Run `gdb-multiarch -nx -batch ARGS -ex LINE...` (one -ex per line of
    `script`) to its end and return a CompletedProcess, stderr in stdout.

    Everything the session starts ends with it, however it ends: gdb starts
    a `target remote | qemu ...` command in a session of its own, out of
    reach of gdb's process group and not below gdb once gdb is gone, so the
    session's processes are found by a mark in their environment. On a
    timeout they are all killed, and subprocess.TimeoutExpired (with the
    output so far) is raised."""
    require("gdb-multiarch")
    marker = uuid.uuid4().hex
    cmd = ["gdb-multiarch", "-nx", "-batch", *map(str, args)] + [a for line in script for a in ("-ex", line)]
    proc = _track(subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                   text=True, errors="replace", start_new_session=True,
                                   env=dict(os.environ, **{GDB_SESSION_VAR: marker})))
    timed_out = False
    try:
        try:
            out, _ = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            timed_out = True
            _kill_group(proc)
            _end_marked(marker)
            out, _ = proc.communicate()
    finally:
        if proc.returncode is None:  # an exception (an interrupt) while it ran
            _kill_group(proc)
            proc.wait()
        _end_marked(marker)
        _untrack(proc)
    if timed_out:
        raise subprocess.TimeoutExpired(cmd, timeout, output=out)
    return subprocess.CompletedProcess(cmd, proc.returncode, out, None)


# ---------------------------------------------------------------------------
# Small helpers for tests

def crc32(data):
    return binascii.crc32(data) & 0xFFFFFFFF


def dump_dtb(tmp, machine="virt", **opts):
    """QEMU's own devicetree of a machine (dumpdtb) as a file in tmp."""
    path = os.path.join(tmp, "machine.dtb")
    args = [QEMU] + _machine(machine, opts) + ["-nic", "none", "-display", "none"]
    args[args.index("-M") + 1] += f",dumpdtb={path}"
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
    return path


# The header fields that place a devicetree's blocks (byte offsets).
_FDT_TOTAL, _FDT_STRUCT, _FDT_STRINGS, _FDT_RSV, _FDT_STRINGS_SIZE, _FDT_STRUCT_SIZE = 4, 8, 12, 16, 32, 36


def relayout_dtb(blob, layout):
    """A version-17 devicetree blob with its blocks laid out again (strings,
    structure, reservations), its header still valid. layout: "moved" (all
    blocks aligned, still a sound tree), "rsv_unterminated" (no terminating
    reservation entry), "rsv_odd" (reservation block at an odd offset),
    "struct_off4" (structure block 2 bytes off 4-byte alignment)."""
    def field(off):
        return struct.unpack_from(">I", blob, off)[0]
    rsv_off, struct_off, strings_off = field(_FDT_RSV), field(_FDT_STRUCT), field(_FDT_STRINGS)
    rsv_end = min(o for o in (struct_off, strings_off, field(_FDT_TOTAL)) if o > rsv_off)
    rsv = blob[rsv_off:rsv_end]
    structure = blob[struct_off:struct_off + field(_FDT_STRUCT_SIZE)]
    strings = blob[strings_off:strings_off + field(_FDT_STRINGS_SIZE)]
    if layout == "rsv_unterminated":
        rsv = rsv[:-16]
    strings_at = 40
    struct_at = (strings_at + len(strings) + 7) & ~7
    if layout == "struct_off4":
        struct_at += 2
    rsv_at = (struct_at + len(structure) + 15) & ~7
    if layout == "rsv_odd":
        rsv_at += 1
    out = bytearray(max(rsv_at + len(rsv), struct_at + len(structure), strings_at + len(strings)))
    out[:40] = blob[:40]
    for at, block in ((rsv_at, rsv), (struct_at, structure), (strings_at, strings)):
        out[at:at + len(block)] = block
    for off, value in ((_FDT_TOTAL, len(out)), (_FDT_RSV, rsv_at), (_FDT_STRUCT, struct_at),
                       (_FDT_STRINGS, strings_at), (_FDT_STRUCT_SIZE, len(structure)),
                       (_FDT_STRINGS_SIZE, len(strings))):
        struct.pack_into(">I", out, off, value)
    return bytes(out)
