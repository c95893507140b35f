// RAM-start discovery: keep the guess when it lies in described memory,
// else take the lowest memory start below 4 GiB (clipped to the usable
// range of "/chosen"), aligned up to 2 MiB. Any doubt keeps the guess.
#include "boot/memory_start.h"

#include <libfdt.h>

#include "boot/devicetree_check.h"

extern "C" int strcmp(const char*, const char*);

namespace {

constexpr uint32_t kNone = 0xffffffffu;
constexpr uint32_t kAlign = 0x1fffff;
// The highest 2 MiB boundary below 4 GiB: a lower start above it has no
// aligned start to round up to in 32 bits.
constexpr uint32_t kLastAligned = ~kAlign;
constexpr uint64_t kTop = ~uint64_t{0};

inline uint32_t be32(const uint32_t* cell) { return fdt32_to_cpu(*cell); }

// One entry of ac address cells and sc size cells. False when it must be
// skipped: zero size, or an address at or above 4 GiB.
bool read_entry(const uint32_t* entry, uint32_t ac, uint32_t sc, uint64_t* start, uint64_t* end) {
  uint64_t size = dt_read_cells(entry + ac, sc);
  if (size == 0) return false;
  if (ac == 2 && be32(entry) != 0) return false;
  *start = ac == 0 ? 0 : be32(entry + ac - 1);
  // A size near 2^64 reaches the top rather than wrapping below the start.
  *end = size > kTop - *start ? kTop : *start + size;
  return true;
}

}  // namespace

uint64_t dt_read_cells(const uint32_t* cells, uint32_t count) {
  if (count > 1) return (static_cast<uint64_t>(be32(cells)) << 32) | be32(cells + 1);
  if (count == 0) return 0;
  return be32(cells);
}

uint32_t dt_root_cell_count(const void* tree, const char* name) {
  int root = fdt_path_offset(tree, "/");
  if (root < 0) return 1;
  int len = 0;
  const void* value = fdt_getprop(tree, root, name, &len);
  if (value == nullptr || len < 4) return 1;
  return be32(static_cast<const uint32_t*>(value));
}

extern "C" uint32_t find_memory_start(uint32_t guess, const void* tree) {
  if (tree == nullptr) return guess;
  const uint8_t* magic = static_cast<const uint8_t*>(tree);
  if (magic[0] != 0xd0 || magic[1] != 0x0d || magic[2] != 0xfe || magic[3] != 0xed) return guess;
  // The boot loader's tree is walked only once it is known sound; the
  // header's totalsize is the only bound there is.
  if (dt_check_tree(tree) != 0) return guess;

  uint32_t ac = dt_root_cell_count(tree, "#address-cells");
  uint32_t sc = dt_root_cell_count(tree, "#size-cells");
  if (ac > 2 || sc > 2) return guess;
  // With both counts 0 an entry has no length: no entry can be read, and
  // the walk below would never advance. Treat it as an unusable tree.
  uint32_t entry_cells = ac + sc;
  if (entry_cells == 0) return guess;

  bool have_range = false;
  uint64_t ustart = 0, uend = 0;
  int chosen = fdt_path_offset(tree, "/chosen");
  if (chosen >= 0) {
    int len = 0;
    const void* p = fdt_getprop(tree, chosen, "orvek,usable-memory-range", &len);
    if (p != nullptr && len >= static_cast<int>(4 * entry_cells)) {
      const uint32_t* cells = static_cast<const uint32_t*>(p);
      if (dt_read_cells(cells + ac, sc) == 0) return guess;
      if (ac == 2 && be32(cells) != 0) return guess;
      read_entry(cells, ac, sc, &ustart, &uend);
      have_range = true;
    }
  }

  uint32_t min = kNone;
  int node = fdt_next_node(tree, -1, nullptr);
  if (node < 0) return guess;
  for (; node >= 0; node = fdt_next_node(tree, node, nullptr)) {
    int len = 0;
    const char* type = static_cast<const char*>(fdt_getprop(tree, node, "device_type", &len));
    // Compared only when the value holds its terminating NUL.
    if (type == nullptr || len <= 0 || strnlen(type, len) == static_cast<size_t>(len) || strcmp(type, "memory") != 0)
      continue;
    const void* p = fdt_getprop(tree, node, "orvek,usable-memory", &len);
    if (p == nullptr) p = fdt_getprop(tree, node, "reg", &len);
    if (p == nullptr || len < 0) continue;
    uint32_t cells_left = static_cast<uint32_t>(len) / 4;
    const uint32_t* entry = static_cast<const uint32_t*>(p);
    for (; cells_left >= entry_cells; cells_left -= entry_cells, entry += entry_cells) {
      uint64_t start, end;
      if (!read_entry(entry, ac, sc, &start, &end)) continue;
      uint64_t candidate;
      if (have_range) {
        uint64_t s = start > ustart ? start : ustart;
        uint64_t e = end < uend ? end : uend;
        if (s >= e) continue;
        candidate = s;
      } else {
        if (start <= guess && guess < end) return guess;
        candidate = start;
      }
      if (static_cast<uint32_t>(candidate) < min) min = static_cast<uint32_t>(candidate);
    }
  }
  if (min == kNone || min > kLastAligned) return guess;
  return (min + kAlign) & ~kAlign;
}
