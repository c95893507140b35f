"""The processor table as it is linked into the image: every row's MIDR
value and mask and the routine each slot branches to, decoded from the
image file; a MIDR corpus matched over the decoded words; and the link
order the hand-over's clean relies on (dispatch, table, off routines,
clean routines, then the kernel entry and the hand-over, back to back)."""
import struct

import pytest

import harness

MOV_PC_LR = 0xE1A0F00E
V4_ON, V4_OFF, V4_READ = "mmu_v4_caches_on", "mmu_v4_caches_off", "v4_caches_clean_by_reading"
ROWS = [
    (0x41000000, 0xFF00F000, None, None, None),
    (0x41007000, 0xFFF8FE00, None, None, None),
    (0x41807200, 0xFFFFFF00, V4_ON, V4_OFF, None),
    (0x41007400, 0xFF00FF00, "mpu_v3_caches_on", "mpu_v3_caches_off", "v3_caches_clean"),
    (0x41009400, 0xFF00FF00, "mpu_v4_caches_on", "mpu_v4_caches_off", "mpu_v4_caches_clean"),
    (0x41069260, 0xFF0FFFF0, V4_ON, V4_OFF, "v5_caches_clean_loop"),
    (0x00007000, 0x0000F000, None, None, None),
    (0x4401A100, 0xFFFFFFE0, V4_ON, V4_OFF, V4_READ),
    (0x6901B110, 0xFFFFFFF0, V4_ON, V4_OFF, V4_READ),
    (0x56056900, 0xFFFFFF00, V4_ON, V4_OFF, V4_READ),
    (0x56158000, 0xFFFFF000, V4_ON, V4_OFF, "v5_caches_clean_loop"),
    (0x56050000, 0xFF0F0000, V4_ON, V4_OFF, "v5_caches_clean_loop"),
    (0x66015261, 0xFF01FFF1, "mmu_fa_caches_on", V4_OFF, "fa_caches_clean"),
    (0x00020000, 0x000F0000, V4_ON, V4_OFF, V4_READ),
    (0x00050000, 0x000F0000, V4_ON, V4_OFF, V4_READ),
    (0x00060000, 0x000F0000, V4_ON, V4_OFF, "v5_caches_clean_loop"),
    (0x0007B000, 0x000FF000, "mmu_v6_caches_on", V4_OFF, "v6_caches_clean"),
    (0x000F0000, 0x000F0000, "mmu_v7_caches_on", "mmu_v7_caches_off", "v7_caches_clean"),
    (0x00000000, 0x00000000, None, None, None),
]

# MIDR -> row: the edge cases of the row order and QEMU's models.
CORPUS = {
    0x41069265: 5, 0x41807203: 2, 0x4107B364: 16, 0x410FB767: 17, 0x41560600: 0, 0x4D01A123: 18,
    0x41007100: 1, 0x41807400: 3, 0x54007200: 6, 0x66015260: 18, 0x4107C000: 18, 0x41049000: 18,
    0x41059461: 4, 0x4106A262: 15, 0x410FB022: 17, 0x414FC0F0: 17, 0x411FC153: 17, 0x69054117: 14,
    0x4401A11B: 7, 0x6901B119: 8, 0x54029252: 13, 0x56056931: 9, 0x56158040: 10, 0x56251311: 11,
}


@pytest.fixture(scope="module", autouse=True)
def prepare():
    harness.image("demo")


def _decoded():
    img = harness.image("demo")
    syms = harness.elf_symbols(harness.image_elf(img))
    by_addr = {a: n for n, a in syms.items() if n.endswith(("_caches_on", "_caches_off", "_clean", "_loop",
                                                            "_by_reading"))}
    with open(img, "rb") as f:
        data = f.read()
    base = syms["cpu_cache_ops_table"]  # linked at 0: addresses are file offsets
    rows = []
    for i in range(len(ROWS)):
        words = struct.unpack_from("<5I", data, base + 20 * i)
        slots = []
        for s, insn in enumerate(words[2:]):
            if insn == MOV_PC_LR:
                slots.append(None)
                continue
            assert insn >> 24 == 0xEA, f"row {i} slot {s}: {insn:#010x} is neither B nor a return"
            off = ((insn & 0xFFFFFF) ^ 0x800000) - 0x800000
            target = base + 20 * i + 8 + 4 * s + 8 + 4 * off
            slots.append(by_addr.get(target, f"{target:#x}"))
        rows.append((words[0], words[1], *slots))
    return rows, syms


def test_rows_as_linked():
    rows, _ = _decoded()
    for i, (got, want) in enumerate(zip(rows, ROWS)):
        assert got == want, f"row {i}: {got} want {want}"


def test_midr_corpus_selects_the_first_matching_row():
    rows, _ = _decoded()
    for midr, want in CORPUS.items():
        got = next(i for i, r in enumerate(rows) if ((midr ^ r[0]) & r[1]) == 0)
        assert got == want, f"MIDR {midr:#010x}: row {got}, want {want}"


def test_hand_over_clean_range_is_contiguous_and_in_order():
    _, s = _decoded()
    order = ["cpu_table_dispatch", "cpu_cache_ops_table",
             "mpu_v4_caches_off", "mpu_v3_caches_off", "mmu_v4_caches_off", "mmu_v7_caches_off",
             "mpu_v4_caches_clean", "fa_caches_clean", "v6_caches_clean", "v7_caches_clean",
             "v5_caches_clean_loop", "v4_caches_clean_by_reading", "v3_caches_clean",
             "kernel_entry_vectors", "uefi_handover_entry"]
    addrs = [s[n] for n in order]
    assert addrs == sorted(addrs), dict(zip(order, map(hex, addrs)))
    # The table ends where the first off routine begins; the cache code ends
    # right before the kernel entry (modulo its alignment).
    assert s["cpu_cache_ops_table"] + 20 * len(ROWS) == s["mpu_v4_caches_off"]
    assert s["kernel_entry_vectors"] - s["cpu_code_end"] < 32
    assert s["cpu_code_end"] <= s["kernel_entry_vectors"]
