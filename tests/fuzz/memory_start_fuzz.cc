// RAM-start discovery over any blob a boot loader may pass in r2, placed
// 8-aligned and 4-aligned in a block of exactly its size, with guesses
// inside, below and above RAM. The answer is the guess, or a 2 MiB-aligned
// start that the tree accounts for: inside memory it describes (clipped to
// its usable range), or the boundary that the start of such memory rounds
// up to.
#include <initializer_list>

#include "boot/devicetree_check.h"
#include "boot/memory_start.h"
#include "fuzz_support.h"
#include "libfdt.h"

namespace {

constexpr uint64_t kTop = ~uint64_t{0};
constexpr uint64_t kAlign = 0x1fffff;

struct Piece {
  uint64_t start, end;
};

// One entry's address range, or false when it describes nothing below 4 GiB.
bool piece_of(const uint32_t* entry, uint32_t ac, uint32_t sc, Piece* p) {
  const uint64_t size = dt_read_cells(entry + ac, sc);
  if (size == 0 || (ac == 2 && fdt32_to_cpu(entry[0]) != 0)) return false;
  p->start = ac == 0 ? 0 : fdt32_to_cpu(entry[ac - 1]);
  p->end = size > kTop - p->start ? kTop : p->start + size;
  return true;
}

// Whether the tree accounts for `answer`. Not the lookup: every "reg" and
// "orvek,usable-memory" entry of every node counts, so it accepts at least
// what the lookup may choose; which start is lowest, and when the guess
// stands, is for the unit tests.
bool accounted_for(const void* tree, uint32_t answer) {
  if ((answer & kAlign) != 0) return false;
  const uint32_t ac = dt_root_cell_count(tree, "#address-cells");
  const uint32_t sc = dt_root_cell_count(tree, "#size-cells");
  if (ac > 2 || sc > 2 || ac + sc == 0) return false;
  Piece range{0, kTop};
  int len = 0;
  const int chosen = fdt_path_offset(tree, "/chosen");
  const void* r = chosen >= 0 ? fdt_getprop(tree, chosen, "orvek,usable-memory-range", &len) : nullptr;
  if (r != nullptr && len >= static_cast<int>(4 * (ac + sc)) &&
      !piece_of(static_cast<const uint32_t*>(r), ac, sc, &range))
    return false;
  for (int node = fdt_next_node(tree, -1, nullptr); node >= 0; node = fdt_next_node(tree, node, nullptr)) {
    for (const char* name : {"reg", "orvek,usable-memory"}) {
      const void* v = fdt_getprop(tree, node, name, &len);
      if (v == nullptr) continue;
      const auto* entry = static_cast<const uint32_t*>(v);
      for (uint32_t left = len / 4; left >= ac + sc; left -= ac + sc, entry += ac + sc) {
        Piece p;
        if (!piece_of(entry, ac, sc, &p)) continue;
        const uint64_t s = p.start > range.start ? p.start : range.start;
        const uint64_t e = p.end < range.end ? p.end : range.end;
        if (s >= e) continue;
        if ((s <= answer && answer < e) || answer == ((s + kAlign) & ~kAlign)) return true;
      }
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const size_t n = fuzz::tree_bytes(data, size);
  if (n == 0) return 0;
  for (size_t misalign : fuzz::kTreePlacements) {
    fuzz::Placed tree(data, n, misalign);
    const bool sound = dt_check_tree(tree.data()) == 0;  // checks the magic too
    for (uint32_t guess : {0u, 0x40008000u, 0x80008000u, 0xfff00000u}) {
      const uint32_t start = find_memory_start(guess, tree.data());
      if (start == guess) continue;
      // A tree that fails the check is never read past it.
      if (!sound || !accounted_for(tree.data(), start)) __builtin_trap();
    }
  }
  return 0;
}
