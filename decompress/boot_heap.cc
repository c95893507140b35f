// The boot heap: a bump allocator without block headers. The whole heap
// becomes free again when the last live block is released.
#include "decompress/boot_cells.h"
#include "decompress/decompress.h"

extern "C" void* boot_heap_alloc(int32_t size) {
  if (size < 0) return nullptr;
  uint32_t from = boot_cells::heap_pointer();
  if (from == 0) from = boot_cells::heap_start();
  uint32_t p = (from + 7) & ~7u;
  uint32_t new_end = p + static_cast<uint32_t>(size);
  // A block must end strictly below the heap end; a heap end of 0 wraps to
  // no bound at all. Nor may a block wrap past 4 GiB: near the top of
  // memory the sums above would come out small and pass the test.
  if (p < from || new_end < p) return nullptr;
  if (new_end > boot_cells::heap_end() - 1) return nullptr;
  boot_cells::heap_pointer() = new_end;
  boot_cells::heap_count() += 1;
  return reinterpret_cast<void*>(static_cast<uintptr_t>(p));
}

extern "C" void boot_heap_free(void*) {
  boot_cells::heap_count() -= 1;
  if (boot_cells::heap_count() == 0) boot_cells::heap_pointer() = boot_cells::heap_start();
}
