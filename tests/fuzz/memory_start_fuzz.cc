// RAM-start discovery over any blob a boot loader may pass in r2, placed
// 8-aligned and 4-aligned, with guesses inside, below and above RAM.
#include <initializer_list>

#include "boot/memory_start.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const size_t n = fuzz::tree_bytes(data, size);
  if (n == 0) return 0;
  for (size_t misalign : fuzz::kTreePlacements) {
    fuzz::Placed tree(data, n, misalign);
    for (uint32_t guess : {0u, 0x40008000u, 0x80008000u, 0xfff00000u}) {
      const uint32_t start = find_memory_start(guess, tree.data());
      // The answer is the guess or a 2 MiB-aligned start.
      if (start != guess && (start & 0x1fffff) != 0) __builtin_trap();
    }
  }
  return 0;
}
