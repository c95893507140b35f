// The bit-scan helpers against the host's builtins, at every single bit
// and with all the bits on either side of it set.
#include <gtest/gtest.h>

#include "runtime/bits.h"

namespace {

TEST(RuntimeBits, CountLeadingAndTrailingZeros) {
  for (int i = 0; i < 32; ++i) {
    const unsigned bit = 1u << i;
    const unsigned values[] = {bit, bit | (bit - 1), bit | ~(bit - 1), bit | 1u, bit | 0x80000000u};
    for (unsigned v : values) {
      EXPECT_EQ(orvek___clzsi2(v), __builtin_clz(v)) << std::hex << v;
      EXPECT_EQ(orvek___ctzsi2(v), __builtin_ctz(v)) << std::hex << v;
    }
  }
  EXPECT_EQ(orvek___clzsi2(0), 32);
  EXPECT_EQ(orvek___ctzsi2(0), 32);
}

}  // namespace
