#include "fake/kernel_size.h"

// The stub reads it as a const byte array; only the C name links.
extern "C" {
uint8_t decompressed_size_word[4] = {0, 0, 0x80, 0};  // 8 MiB
}

namespace fake {
void set_unpacked_kernel_size(uint32_t bytes) {
  for (int i = 0; i < 4; ++i) decompressed_size_word[i] = static_cast<uint8_t>(bytes >> (8 * i));
}
}  // namespace fake
