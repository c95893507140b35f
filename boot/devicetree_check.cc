// A tree from outside is checked whole before it is walked: the library's
// full check, plus the block alignments that it leaves to the walker. The
// walkers read cells and tags with word loads and reservation entries with
// two-word loads, which fault or read the wrong data off alignment.
#include "boot/devicetree_check.h"

#include <libfdt.h>

int dt_check_tree(const void* tree) {
  if (reinterpret_cast<uintptr_t>(tree) % 4 != 0) return -FDT_ERR_ALIGNMENT;
  const int header = fdt_check_header(tree);
  if (header != 0) return header;
  if (fdt_off_mem_rsvmap(tree) % 8 != 0 || fdt_off_dt_struct(tree) % 4 != 0) return -FDT_ERR_ALIGNMENT;
  return fdt_check_full(tree, fdt_totalsize(tree));
}
