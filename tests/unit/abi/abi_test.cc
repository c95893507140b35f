// The unit tests only mean something in the target's own ABI: these facts
// fail on a 64-bit host, which is why the suite runs under qemu-arm.
#include <cstddef>
#include <cstdint>

#include <gtest/gtest.h>

TEST(Abi, PointersAndSizesAre32Bit) {
  EXPECT_EQ(sizeof(void*), 4u);
  EXPECT_EQ(sizeof(size_t), 4u);
  EXPECT_EQ(sizeof(long), 4u);
}

TEST(Abi, Uint64IsEightAligned) {
  struct S { uint32_t a; uint64_t b; };
  EXPECT_EQ(alignof(uint64_t), 8u);
  EXPECT_EQ(offsetof(S, b), 8u);
}

TEST(Abi, PlainCharIsUnsigned) { EXPECT_GT(static_cast<char>(-1), 0); }
