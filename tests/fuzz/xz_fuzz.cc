// The XZ wrapper and the boot heap over any stream: the decoder's memory
// comes from the boot heap (a block of exactly its size, so ASan sees any
// stray access), its output goes to a guarded area, and every failure is a
// status with our message, never a fault.
#include "decompress/decompress.h"
#include "fuzz_support.h"
#include "image/layout.h"
#include "support/boot_cells.h"

uint32_t address_table[ADDRESS_TABLE_WORDS];

namespace {

test_support::BootCells cells;

// Room for what a short stream can unpack to; a guard page on each side.
fuzz::GuardedArea& output_area() {
  static fuzz::GuardedArea area(256u << 20);
  return area;
}

int errors;
void count_error(const char* message) {
  if (message == nullptr || *message == 0) __builtin_trap();
  ++errors;
}

}  // namespace

// The decoder's messages go to a console without a device.
extern "C" void boot_console_write(const char*) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint8_t* heap = static_cast<uint8_t*>(malloc(BOOT_HEAP_SIZE));
  cells.install();
  cells.heap_start = fuzz::addr(heap);
  cells.heap_end = fuzz::addr(heap) + BOOT_HEAP_SIZE;

  errors = 0;
  fuzz::GuardedArea& out = output_area();
  const int status = xz_decompress_single_call(data, static_cast<uint32_t>(size), out.start(), count_error);
  // 0 without a message, -1 after exactly one; the heap is given back.
  if (status != (errors ? -1 : 0) || errors > 1) __builtin_trap();
  if (cells.heap_count != 0) __builtin_trap();
  out.reset();
  free(heap);
  return 0;
}
