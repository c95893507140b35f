"""`orvek inspect IMAGE`: print the image's header, PE32 fields, extension
table, payload and size word; exit non-zero when any field breaks the format.

`inspect_image(path)` returns (fields, errors) for tests.
"""
import os
import struct
import subprocess
import tempfile

from .common import CliError, input_file

ENTRY_WORDS = [0xe2255a4d, 0xe2255a4d] + [0xe1a00000] * 6 + [0xea0003f6]
IMAGE_MAGIC = 0x016f2818
BYTE_ORDER_MARKER = 0x04030201
EXTENSION_MARKER = 0x45454545
KOSZ_TAG = 0x5a534f4b
HEADER_AREA = 0x1000
PE_OFFSET = 0x40
NOP = 0xe320f000
XZ_MAGIC = b"\xfd7zXZ\x00"
KERNEL_OFFSET = 0x8000
HEAP_SIZE = 0x10000
STACK_SIZE = 0x1000
ADDRESS_TABLE_NAMES = ["end of compressed input", "boot_heap_pointer", "start of compressed input",
                       "boot_heap_count", "crc32_table", "boot_heap_end", "halt_with_message",
                       "output address cell", "machine type cell", "boot_heap_start"]
BSS_ENTRIES = (1, 3, 4, 5, 7, 8, 9)

# (offset, width, name, expected or None for link values)
PE_FIELDS = [
    (0x44, 2, "Machine", 0x01c2), (0x46, 2, "NumberOfSections", 2), (0x48, 4, "TimeDateStamp", 0),
    (0x4c, 4, "PointerToSymbolTable", 0), (0x50, 4, "NumberOfSymbols", 0),
    (0x54, 2, "SizeOfOptionalHeader", 0x90), (0x56, 2, "Characteristics", 0x0306),
    (0x58, 2, "Magic", 0x010b), (0x5a, 1, "MajorLinkerVersion", 0x02), (0x5b, 1, "MinorLinkerVersion", 0x14),
    (0x5c, 4, "SizeOfCode", None), (0x60, 4, "SizeOfInitializedData", None),
    (0x64, 4, "SizeOfUninitializedData", 0), (0x68, 4, "AddressOfEntryPoint", None),
    (0x6c, 4, "BaseOfCode", 0x1000), (0x70, 4, "BaseOfData", None), (0x74, 4, "ImageBase", 0),
    (0x78, 4, "SectionAlignment", 0x1000), (0x7c, 4, "FileAlignment", 0x200),
    (0x80, 2, "MajorOperatingSystemVersion", 0), (0x82, 2, "MinorOperatingSystemVersion", 0),
    (0x84, 2, "MajorImageVersion", 3), (0x86, 2, "MinorImageVersion", 0),
    (0x88, 2, "MajorSubsystemVersion", 0), (0x8a, 2, "MinorSubsystemVersion", 0),
    (0x8c, 4, "Win32VersionValue", 0), (0x90, 4, "SizeOfImage", None), (0x94, 4, "SizeOfHeaders", 0x1000),
    (0x98, 4, "CheckSum", 0), (0x9c, 2, "Subsystem", 10), (0x9e, 2, "DllCharacteristics", 0),
    (0xa0, 4, "SizeOfStackReserve", 0), (0xa4, 4, "SizeOfStackCommit", 0),
    (0xa8, 4, "SizeOfHeapReserve", 0), (0xac, 4, "SizeOfHeapCommit", 0), (0xb0, 4, "LoaderFlags", 0),
    (0xb4, 4, "NumberOfRvaAndSizes", 6),
]
SECTIONS = [(0xe8, b".text\0\0\0", 0x60000020), (0x110, b".data\0\0\0", 0xc0000040)]


def _u(data, off, width=4):
    if off < 0 or off + width > len(data):
        return None
    return int.from_bytes(data[off:off + width], "little")


def _find_stream(data, end):
    """The XZ stream that ends right before the size word: the last magic
    before `end` whose bytes up to `end` form one valid stream."""
    pos = end
    while True:
        pos = data.rfind(XZ_MAGIC, HEADER_AREA, pos)
        if pos < 0:
            return None, None
        with tempfile.NamedTemporaryFile(suffix=".xz") as f:
            f.write(data[pos:end])
            f.flush()
            res = subprocess.run(["xz", "--robot", "--list", "-vv", f.name],
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            if res.returncode == 0:
                # The listing reads headers and index only; the data must decode too.
                if subprocess.run(["xz", "--test", "--single-stream", f.name],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0:
                    return pos, res.stdout
        pos -= 1
        if pos < HEADER_AREA:
            return None, None


def inspect_image(path):
    with open(path, "rb") as f:
        data = f.read()
    fields, errors = {}, []

    def check(name, value, expected):
        fields[name] = value
        if value != expected:
            errors.append(f"{name} = {value!r}, expected {expected!r}")

    if len(data) < HEADER_AREA + 0x200:
        return fields, [f"file of {len(data)} bytes is too short for an image"]

    for i, want in enumerate(ENTRY_WORDS):
        check(f"entry word {i * 4:#x}", _u(data, i * 4), want)
    names = ["image_magic", "image_start", "image_end", "byte_order_marker", "extension_marker",
             "extension_table_offset", "pe_header_offset"]
    header = struct.unpack_from("<7I", data, 0x24)
    fields.update(zip(names, header))
    for name, want in (("image_magic", IMAGE_MAGIC), ("image_start", 0), ("image_end", len(data)),
                       ("byte_order_marker", BYTE_ORDER_MARKER), ("extension_marker", EXTENSION_MARKER),
                       ("pe_header_offset", PE_OFFSET)):
        check(name, fields[name], want)

    check("Signature", data[0x40:0x44], b"PE\0\0")
    for off, width, name, want in PE_FIELDS:
        value = _u(data, off, width)
        if want is None:
            fields[name] = value
        else:
            check(name, value, want)
    check("data directories", data[0xb8:0xe8], bytes(48))
    for off, name, characteristics in SECTIONS:
        sname = name.rstrip(b"\0").decode()
        vs, va, raw, ptr, reloc, lines, nreloc, nlines, ch = struct.unpack_from("<6I2HI", data, off + 8)
        check(f"{sname} Name", data[off:off + 8], name)
        fields.update({f"{sname} VirtualSize": vs, f"{sname} VirtualAddress": va,
                       f"{sname} SizeOfRawData": raw, f"{sname} PointerToRawData": ptr})
        check(f"{sname} relocations and line numbers", (reloc, lines, nreloc, nlines), (0, 0, 0, 0))
        check(f"{sname} Characteristics", ch, characteristics)
    check("NOP words", (_u(data, 0x138), _u(data, 0x13c)), (NOP, NOP))
    check("header zero fill", data[0x140:HEADER_AREA] == bytes(HEADER_AREA - 0x140), True)

    text_size, data_base = fields["SizeOfCode"], fields["BaseOfData"]
    check(".text VirtualSize", fields[".text VirtualSize"], text_size)
    check(".text VirtualAddress", fields[".text VirtualAddress"], HEADER_AREA)
    check(".text SizeOfRawData", fields[".text SizeOfRawData"], text_size)
    check(".text PointerToRawData", fields[".text PointerToRawData"], HEADER_AREA)
    check("BaseOfData", data_base, HEADER_AREA + text_size)
    check("BaseOfData 4 KiB aligned", data_base % 0x1000, 0)
    check(".data VirtualAddress", fields[".data VirtualAddress"], data_base)
    check(".data PointerToRawData", fields[".data PointerToRawData"], data_base)
    check(".data SizeOfRawData", fields[".data SizeOfRawData"], len(data) - data_base)
    check(".data SizeOfRawData 0x200 aligned", fields[".data SizeOfRawData"] % 0x200, 0)
    dvs = fields[".data VirtualSize"]
    check("SizeOfInitializedData", fields["SizeOfInitializedData"], dvs)
    check("SizeOfImage", fields["SizeOfImage"], data_base + dvs)
    check(".data VirtualSize 4 KiB aligned", dvs % 0x1000, 0)
    entry = fields["AddressOfEntryPoint"]
    if entry != 0 and not (HEADER_AREA <= entry < data_base and entry % 4 == 0):
        errors.append(f"AddressOfEntryPoint {entry:#x} is not A32 code in .text")

    # Extension table.
    ext = fields["extension_table_offset"]
    entries = []
    off = ext
    if not (HEADER_AREA <= ext < data_base and ext % 4 == 0):
        errors.append(f"extension_table_offset {ext:#x} is not an aligned offset in .text")
    else:
        while True:
            words = _u(data, off)
            if words is None or off >= data_base:
                errors.append("extension table runs off .text")
                break
            if words == 0:
                break
            if words < 2 or off + 4 * words > data_base:
                errors.append(f"extension entry at {off:#x} has a bad length {words}")
                break
            entries.append([_u(data, off + 4 * i) for i in range(words)])
            off += 4 * words
    fields["extension entries"] = entries
    kosz = [e for e in entries if e[1] == KOSZ_TAG]
    check("extension entries", [(e[0], e[1]) for e in entries], [(6, KOSZ_TAG)])
    if not kosz:
        return fields, errors
    _, _, size_off, extra, koff, heap = kosz[0]
    fields.update({"size_word_offset": size_off, "kosz_second_value": extra,
                   "kernel_offset": koff, "heap_size": heap})
    check("kernel_offset", koff, KERNEL_OFFSET)
    check("heap_size", heap, HEAP_SIZE)
    if not (HEADER_AREA <= size_off and size_off + 4 <= data_base):
        errors.append(f"size_word_offset {size_off:#x} is not in .text")
        return fields, errors
    size_word = _u(data, size_off)
    fields["decompressed_size_word"] = size_word
    check("zero fill after the size word", data[size_off + 4:data_base] == bytes(data_base - size_off - 4), True)

    # BSS, stack and heap from the link: the "KOSZ" second value counts them.
    image_end = len(data)
    bss_size = extra - STACK_SIZE - HEAP_SIZE
    fields["bss_size"] = bss_size
    if bss_size < 0x418:
        errors.append(f"KOSZ second value {extra:#x} leaves no room for BSS")
    else:
        heap_end = image_end + bss_size + STACK_SIZE + HEAP_SIZE
        if data_base + dvs < heap_end:
            errors.append(f".data VirtualSize {dvs:#x} does not cover the boot heap (ends {heap_end:#x})")

    # Payload.
    start, listing = _find_stream(data, size_off)
    if start is None:
        errors.append("no valid XZ stream ends at the size word")
    else:
        fields["payload_offset"] = start
        fields["payload_size"] = size_off - start
        blocks = [l.split("\t") for l in listing.splitlines() if l.startswith("block")]
        streams = [l.split("\t") for l in listing.splitlines() if l.startswith("stream")]
        check("payload streams", len(streams), 1)
        checks = {s[8] for s in streams}
        if not checks <= {"CRC32", "None"}:
            errors.append(f"payload check {sorted(checks)} is not CRC32 or none")
        filters = {b[-1].split("=")[0] if b[-1].startswith("--lzma2") else b[-1].split(" --lzma2")[0]
                   for b in blocks}
        if not filters <= {"--lzma2", "--arm"}:
            errors.append(f"payload filters {sorted(filters)} are not LZMA2 with an optional ARM filter")
        fields["payload_filters"] = sorted({b[-1] for b in blocks})
        unpacked = sum(int(s[6]) for s in streams)
        fields["payload_unpacked_size"] = unpacked
        check("decompressed_size_word", size_word, unpacked)

    table = list(struct.unpack_from("<10I", data, data_base))
    fields["address_table"] = table
    check(ADDRESS_TABLE_NAMES[0], table[0], size_off + 4)
    if start is not None:
        check(ADDRESS_TABLE_NAMES[2], table[2], start)
    if bss_size >= 0x418:
        for i in BSS_ENTRIES:
            if not image_end <= table[i] < image_end + bss_size:
                errors.append(f"address table {ADDRESS_TABLE_NAMES[i]} {table[i]:#x} is not in BSS")
    if not HEADER_AREA <= table[6] < data_base:
        errors.append(f"address table halt_with_message {table[6]:#x} is not in .text")
    return fields, errors


def _show(v):
    if isinstance(v, bool):
        return "yes" if v else "no"
    if isinstance(v, tuple):
        return "(" + ", ".join(_show(x) for x in v) + ")"
    if isinstance(v, int):
        return f"{v:#x}"
    if isinstance(v, (bytes, bytearray)):
        return repr(bytes(v)) if len(v) <= 16 else f"{len(v)} bytes"
    if isinstance(v, list):
        return "[" + ", ".join(_show(x) for x in v) + "]"
    if isinstance(v, str):
        return v
    return str(v)


def register(sub):
    p = sub.add_parser("inspect", help="print and check an image's header, PE32 fields, extension table and payload")
    p.add_argument("image")

    def go(args):
        input_file(args.image)
        fields, errors = inspect_image(args.image)
        for k, v in fields.items():
            print(f"{k:40} {_show(v)}")
        for e in errors:
            print(f"BAD: {e}")
        if errors:
            raise CliError(f"{args.image}: {len(errors)} field(s) break the format")
        print("ok")
    p.set_defaults(func=go)
