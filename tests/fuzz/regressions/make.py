"""Writes the regression inputs: each one small, made from the description
of the fault it found. Run from this directory: python3 make.py"""
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import fdt_bytes as f  # noqa: E402


def write(target, name, data):
    os.makedirs(target, exist_ok=True)
    with open(os.path.join(target, name), "wb") as out:
        out.write(data)


# ---- RAM-start discovery ----
# "device_type" is the last thing in the blob and has no NUL: comparing it
# with "memory" reads past the end.
s = f.Strings()
t = f.node("") + f.prop(s, "device_type", b"memory", padded=False)
write("memory_start", "device_type_unterminated", f.blob(t, s, order=("rsv", "strings", "struct")))

# The structure block starts off a 4-byte boundary.
t, s = f.memory_tree()
write("memory_start", "struct_unaligned", f.blob(t, s, gaps={"struct": 1}))

# A property length that wraps the offset past 4 GiB.
s = f.Strings()
t = f.node("") + f.node("memory") + f.prop(s, "device_type", b"memory\0")
t += f.prop(s, "reg", f.cells(0x40000000, 0x1000), length=0xfffffff4) + f.end_node() + f.end_node() + f.end()
write("memory_start", "prop_length_wraps", f.blob(t, s))

# A length of 0xfffffff8 in the last bytes of the blob.
s = f.Strings()
t = f.node("") + f.node("memory") + f.prop(s, "device_type", b"memory\0")
t += struct.pack(">III", f.PROP, 0xfffffff8, s.offset("reg"))
write("memory_start", "prop_length_at_end", f.blob(t, s, order=("rsv", "strings", "struct")))

# Memory that starts in the last 2 MiB below 4 GiB: rounded up in 32 bits,
# the start wrapped to 0. As a bank, and as the usable range of a bank.
t, s = f.memory_tree(reg=(0xfff00000, 0x100000))
write("memory_start", "bank_at_top", f.blob(t, s))
s = f.Strings()
t = f.node("") + f.prop(s, "#address-cells", f.cells(1)) + f.prop(s, "#size-cells", f.cells(1))
t += f.node("chosen") + f.prop(s, "orvek,usable-memory-range", f.cells(0xfff00000, 0x100000)) + f.end_node()
t += f.node("memory") + f.prop(s, "device_type", b"memory\0") + f.prop(s, "reg", f.cells(0x40000000, 0xc0000000))
t += f.end_node() + f.end_node() + f.end()
write("memory_start", "usable_range_at_top", f.blob(t, s))

# A version-2 header of 32 bytes that says it is the whole tree: the
# library reads the strings size behind it.
SHORT_HEADER = struct.pack(">8I", 0xD00DFEED, 32, 32, 32, 32, 2, 2, 0)
write("memory_start", "short_header_v2", SHORT_HEADER)

# ---- devicetree build (firmware table or "dtb=" file) ----
write("devicetree", "short_header_v2", SHORT_HEADER)
t, s = f.memory_tree()
# A reservation block without its terminating entry: nothing but entries
# up to the end of the blob.
write("devicetree", "rsv_unterminated",
      f.blob(t, s, f.rsv((0x80000000, 0x1000), (0x81000000, 0x2000), terminated=False),
             order=("struct", "strings", "rsv"), gaps={"rsv": -(40 + len(t) + len(s.data)) % 8}))
# A reservation block at an offset that is not a multiple of 8.
write("devicetree", "rsv_unaligned", f.blob(t, s, f.rsv((0x80000000, 0x1000)), gaps={"rsv": 4}))
# A structure block at an offset that is not a multiple of 4.
write("devicetree", "struct_unaligned", f.blob(t, s, gaps={"struct": 2}))

# ---- TPM log ----
# A final event whose size brings its end 256 bytes past 4 GiB: the walk
# would go on 256 bytes below the event.
SHA256 = 0x000b
data = b"Spec ID Event03\0" + struct.pack("<IBBBBI", 0, 0, 2, 0, 2, 1) + struct.pack("<HH", SHA256, 32) + b"\0"
header = struct.pack("<II", 0, 3) + b"\0" * 20 + struct.pack("<I", len(data)) + data
event_size = (1 << 32) - 256 - (12 + 2 + 32 + 4)
event = struct.pack("<IIIH", 0, 5, 1, SHA256) + b"\xd0" * 32 + struct.pack("<I", event_size)
table = struct.pack("<QQ", 1, 2) + event + b"\xee" * 8
write("tpm_log", "final_event_wraps", struct.pack("<BHH", 0b101, len(header), 0) + header + table)

# ---- number readers (first byte: capacity) ----
# A range up to INT32_MAX with room for one value: 2^31 rounds and an
# index that overflows.
write("cmdline", "range_to_int_max", b"\x02" + b"0-2147483647")
# b - a itself overflows 32 bits.
write("cmdline", "range_wider_than_int", b"\x04" + b"-2147483648-2147483647,1")
