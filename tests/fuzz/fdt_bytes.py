"""Flattened devicetrees laid out by hand, for inputs that dtc cannot make:
blocks at chosen offsets, sizes that lie, a blob that ends mid-token."""
import struct

BEGIN_NODE, END_NODE, PROP, END = 1, 2, 3, 9


class Strings:
    def __init__(self):
        self.data = b""

    def offset(self, name):
        key = name.encode() + b"\0"
        at = self.data.find(key)
        if at < 0:
            at = len(self.data)
            self.data += key
        return at


def pad4(b):
    return b + b"\0" * (-len(b) % 4)


def node(name):
    return struct.pack(">I", BEGIN_NODE) + pad4(name.encode() + b"\0")


def prop(strings, name, value, length=None, padded=True):
    head = struct.pack(">III", PROP, len(value) if length is None else length, strings.offset(name))
    return head + (pad4(value) if padded else value)


def end_node():
    return struct.pack(">I", END_NODE)


def end():
    return struct.pack(">I", END)


def cells(*values):
    return b"".join(struct.pack(">I", v) for v in values)


def rsv(*entries, terminated=True):
    out = b"".join(struct.pack(">QQ", a, s) for a, s in entries)
    return out + (b"\0" * 16 if terminated else b"")


def blob(structure, strings, reservations=None, order=("rsv", "struct", "strings"), gaps=None):
    """The header, then the blocks in `order`, each after gaps[name] zero
    bytes (gaps shift a block off its alignment)."""
    reservations = rsv() if reservations is None else reservations
    gaps = gaps or {}
    blocks = {"rsv": reservations, "struct": structure, "strings": strings.data}
    body, offsets, at = b"", {}, 40
    for name in order:
        gap = b"\0" * gaps.get(name, 0)
        body += gap
        at += len(gap)
        offsets[name] = at
        body += blocks[name]
        at += len(blocks[name])
    header = struct.pack(">10I", 0xd00dfeed, 40 + len(body), offsets["struct"], offsets["strings"],
                         offsets["rsv"], 17, 16, 0, len(strings.data), len(structure))
    return header + body


def memory_tree(reg=(0x40000000, 0x10000000)):
    """A root with one cell each and one memory node."""
    s = Strings()
    t = node("") + prop(s, "#address-cells", cells(1)) + prop(s, "#size-cells", cells(1))
    t += node("memory") + prop(s, "device_type", b"memory\0") + prop(s, "reg", cells(*reg)) + end_node()
    t += end_node() + end()
    return t, s
