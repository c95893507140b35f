// A tree from outside is checked whole before it is walked: the library's
// full check, plus the bounds and block alignments that it leaves to the
// walker. The walkers read cells and tags with word loads and reservation
// entries with two-word loads, which fault or read the wrong data off
// alignment.
#include "boot/devicetree_check.h"

#include <libfdt.h>

namespace {

constexpr uint64_t kAddressSpaceEnd = uint64_t{1} << 32;

}  // namespace

int dt_check_header(const void* tree) {
  if (reinterpret_cast<uintptr_t>(tree) % 4 != 0) return -FDT_ERR_ALIGNMENT;
  if (fdt_magic(tree) != FDT_MAGIC) return -FDT_ERR_BADMAGIC;
  // The library reads the whole header before it compares the totalsize
  // with it: a short tree at the end of RAM would fault there.
  const uint32_t total = fdt_totalsize(tree);
  if (total < kDtHeaderBytes || reinterpret_cast<uintptr_t>(tree) + uint64_t{total} > kAddressSpaceEnd)
    return -FDT_ERR_TRUNCATED;
  return fdt_check_header(tree);
}

int dt_check_tree(const void* tree) {
  const int header = dt_check_header(tree);
  if (header != 0) return header;
  if (fdt_off_mem_rsvmap(tree) % 8 != 0 || fdt_off_dt_struct(tree) % 4 != 0) return -FDT_ERR_ALIGNMENT;
  return fdt_check_full(tree, fdt_totalsize(tree));
}
