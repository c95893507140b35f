// The boot heap's bump allocation and the XZ wrapper's status mapping over
// real streams, through the same address table the image uses.
#include <gtest/gtest.h>
#include <setjmp.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "decompress/decompress.h"
#include "image/layout.h"
#include "support/boot_cells.h"

uint32_t address_table[ADDRESS_TABLE_WORDS];

namespace {

using test_support::addr;

test_support::BootCells cells;

// Aligned so that the allocator's round-up to 8 leaves the first block at heap itself.
alignas(8) uint8_t heap[BOOT_HEAP_SIZE + 16];

std::vector<std::string> errors;
// Valid only while the test that called setjmp on it is still running.
jmp_buf halted;
void record_error(const char* message) { errors.emplace_back(message); }
// Plays a halt that must not return. The message is stored before the jump, and the waiting setjmp
// then yields 1.
void record_and_stop(const char* message) {
  errors.emplace_back(message);
  longjmp(halted, 1);
}

// EXPECT rather than ASSERT, which can't be used in a function that returns a value. A file that
// can't be opened is reported by name and gives an empty vector.
std::vector<uint8_t> stream(const char* name) {
  std::ifstream in(std::string(ORVEK_STREAMS) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class BootCells : public ::testing::Test {
 protected:
  void SetUp() override {
    cells.install();
    errors.clear();
    address_table[AT_HALT] = addr(reinterpret_cast<void*>(&record_and_stop));
  }
  void heap_at(uint32_t start, uint32_t end) {
    cells.heap_start = start;
    cells.heap_end = end;
  }
};

using BootHeap = BootCells;

TEST_F(BootHeap, NegativeSizeIsRefusedWithoutChange) {
  heap_at(0x1000, 0x11000);
  EXPECT_EQ(boot_heap_alloc(-1), nullptr);
  EXPECT_EQ(cells.heap_pointer, 0u);
  EXPECT_EQ(cells.heap_count, 0);
}

TEST_F(BootHeap, BlocksAreEightAlignedFromTheAlignedStart) {
  heap_at(0x1003, 0x11000);
  // 0x1003 rounds up to 0x1008, and a block of size 0 still counts as live.
  EXPECT_EQ(addr(boot_heap_alloc(0)), 0x1008u);
  EXPECT_EQ(cells.heap_count, 1);
  heap_at(0x1000, 0x11000);
  cells.heap_pointer = 0;
  cells.heap_count = 0;
  // Three bytes from 0x1000 end at 0x1003, which rounds up to 0x1008; five more end at 0x100d,
  // which rounds up to 0x1010.
  EXPECT_EQ(addr(boot_heap_alloc(3)), 0x1000u);
  EXPECT_EQ(addr(boot_heap_alloc(5)), 0x1008u);
  EXPECT_EQ(addr(boot_heap_alloc(1)), 0x1010u);
  EXPECT_EQ(cells.heap_count, 3);
}

TEST_F(BootHeap, ABlockMustEndStrictlyBelowTheHeapEnd) {
  heap_at(0x1000, 0x11000);
  // 0x1000 + 0x10000 is 0x11000, the heap end itself, so it is refused. One byte less ends at
  // 0x10fff and fits.
  EXPECT_EQ(boot_heap_alloc(0x10000), nullptr);
  EXPECT_EQ(cells.heap_count, 0);
  EXPECT_EQ(addr(boot_heap_alloc(0xffff)), 0x1000u);
  EXPECT_EQ(boot_heap_alloc(1), nullptr);  // would end exactly at the end
  // A heap end of 0 sets no bound.
  heap_at(0x1000, 0);
  cells.heap_pointer = 0;
  EXPECT_EQ(addr(boot_heap_alloc(0x7fff0000)), 0x1000u);
}

TEST_F(BootHeap, NoBlockWrapsPastTheTopOfMemory) {
  // A heap that reaches the top of the address space: its end wraps to 0.
  heap_at(0xffff0000, 0);
  // This block ends at 0xffff8000. From there 0x7fffffff more would wrap to 0x7fff7fff and 0x8000
  // more to exactly 0, while 0x7fff ends at 0xffffffff, the last address that does not wrap.
  EXPECT_EQ(addr(boot_heap_alloc(0x8000)), 0xffff0000u);
  EXPECT_EQ(boot_heap_alloc(0x7fffffff), nullptr);  // would end past 4 GiB
  EXPECT_EQ(boot_heap_alloc(0x8000), nullptr);      // would end exactly at 4 GiB
  EXPECT_EQ(addr(boot_heap_alloc(0x7fff)), 0xffff8000u);
  EXPECT_EQ(cells.heap_count, 2);
  EXPECT_EQ(cells.heap_pointer, 0xffffffffu);
  // Aligning the pointer up must not wrap to address 0 either.
  cells.heap_pointer = 0xfffffff9;
  // Rounding 0xfffffff9 up to a multiple of 8 gives 4 GiB, which is 0 in 32 bits, so even an empty
  // block is refused.
  EXPECT_EQ(boot_heap_alloc(0), nullptr);
  EXPECT_EQ(cells.heap_count, 2);
  // A heap end below 4 GiB: the wrapped end must not pass as "below it".
  heap_at(0xfff00000, 0xfff10000);
  cells.heap_pointer = 0;
  // 0xfff00000 + 0x7ffffff0 wraps to 0x7feffff0, which a plain comparison would find below
  // 0xfff10000.
  EXPECT_EQ(boot_heap_alloc(0x7ffffff0), nullptr);
}

TEST_F(BootHeap, ReleasingEveryBlockResetsThePointer) {
  heap_at(0x2000, 0x12000);
  void* a = boot_heap_alloc(100);
  void* b = boot_heap_alloc(200);
  // Blocks are not given back one by one: a release lowers the count, and the pointer returns to
  // the start when the count reaches 0.
  boot_heap_free(a);
  EXPECT_NE(cells.heap_pointer, 0x2000u);  // one block still live
  boot_heap_free(b);
  EXPECT_EQ(cells.heap_count, 0);
  EXPECT_EQ(addr(boot_heap_alloc(8)), 0x2000u);
}

TEST_F(BootHeap, ReleaseWithNoLiveBlockGoesNegative) {
  heap_at(0x2000, 0x12000);
  boot_heap_alloc(16);
  boot_heap_free(nullptr);
  // The pointer is put away from the heap start, so that a reset would show. The count going from
  // 0 to -1 must not cause one.
  uint32_t pointer = cells.heap_pointer = 0x2400;
  boot_heap_free(nullptr);
  EXPECT_EQ(cells.heap_count, -1);
  EXPECT_EQ(cells.heap_pointer, pointer);
}

class XzWrapper : public BootCells {
 protected:
  // The base SetUp runs first because it zeroes the cells, which would wipe the heap bounds. The
  // 4096 extra bytes of 0xee make a write past the expected data visible.
  void SetUp() override {
    BootCells::SetUp();
    heap_at(addr(heap), addr(heap) + BOOT_HEAP_SIZE);
    original_ = stream("original.bin");
    out_.assign(original_.size() + 4096, 0xee);
  }
  // The image hands the decoder the stream and the 4-byte size word after it.
  int decode(std::vector<uint8_t> in) {
    // The stream is taken by value because the size word is appended to it. Errors go to
    // record_error, which returns, so the wrapper's own return value can be checked.
    uint32_t size = static_cast<uint32_t>(original_.size());
    in.insert(in.end(), reinterpret_cast<uint8_t*>(&size), reinterpret_cast<uint8_t*>(&size) + 4);
    return xz_decompress_single_call(in.data(), static_cast<uint32_t>(in.size()), out_.data(), record_error);
  }
  std::vector<uint8_t> original_, out_;
};

TEST_F(XzWrapper, GoodStreamsDecodeInPlaceAndGiveTheHeapBack) {
  for (const char* name : {"good.xz", "no_check.xz"}) {
    // Refilled for each stream, so that the second can't pass on the output of the first.
    out_.assign(original_.size() + 4096, 0xee);
    EXPECT_EQ(decode(stream(name)), 0) << name;
    EXPECT_TRUE(errors.empty()) << name;
    EXPECT_EQ(memcmp(out_.data(), original_.data(), original_.size()), 0) << name;
    EXPECT_EQ(out_[original_.size()], 0xee) << name << ": wrote past the kernel";
    EXPECT_EQ(cells.heap_count, 0) << name;
    EXPECT_EQ(cells.heap_pointer, cells.heap_start) << name;
    // The decoder's three blocks fit well within the boot heap.
  }
}

TEST_F(XzWrapper, EachRefusalHasItsMessage) {
  const struct {
    const char* stream;
    const char* message;
  } cases[] = {
      {"not_xz.xz", "Input is not in the XZ format (wrong magic bytes)"},
      {"damaged.xz", "XZ-compressed data is corrupt"},
      {"truncated.xz", "XZ-compressed data is corrupt"},
      {"crc64.xz", "Input was encoded with settings that are not supported by this XZ decoder"},
      {"x86_filter.xz", "Input was encoded with settings that are not supported by this XZ decoder"},
  };
  for (const auto& c : cases) {
    // Exactly one message is expected per case, so those of the case before must go.
    errors.clear();
    EXPECT_EQ(decode(stream(c.stream)), -1) << c.stream;
    ASSERT_EQ(errors.size(), 1u) << c.stream;
    EXPECT_EQ(errors[0], c.message) << c.stream;
    EXPECT_EQ(cells.heap_count, 0) << c.stream << ": blocks released before the status is read";
  }
}

TEST(XzStatusMessage, EveryStatusHasItsText) {
  // Statuses that a CRC32-only single-call decoder never returns still get
  // a message: they would mean the decoder misbehaved.
  const char* bug = "Bug in the XZ decompressor";
  const char* corrupt = "XZ-compressed data is corrupt";
  const char* expected[] = {bug,  // XZ_OK: single-call decoding must finish the stream
                            nullptr,  // XZ_STREAM_END is success
                            bug,      // XZ_UNSUPPORTED_CHECK
                            "XZ decompressor ran out of memory",
                            bug,  // XZ_MEMLIMIT_ERROR
                            "Input is not in the XZ format (wrong magic bytes)",
                            "Input was encoded with settings that are not supported by this XZ decoder",
                            corrupt, corrupt, bug, bug};
  // The index is the numeric status, so the list must keep the order of the status values. The
  // null entry at 1 is skipped, since success has no text to check.
  for (int status = 0; status <= 10; ++status) {
    if (expected[status] != nullptr) EXPECT_STREQ(xz_status_message(status), expected[status]) << status;
  }
  EXPECT_STREQ(xz_status_message(-1), bug);
}

TEST_F(XzWrapper, TooSmallAHeapRunsOutOfMemory) {
  // 2048 bytes are too few for the decoder's blocks. Whatever was allocated before the refusal
  // must still be released, so the count ends at 0.
  heap_at(addr(heap), addr(heap) + 2048);
  EXPECT_EQ(decode(stream("good.xz")), -1);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "XZ decompressor ran out of memory");
  EXPECT_EQ(cells.heap_count, 0);
}

TEST_F(XzWrapper, Crc32TableIsTheStandardReflectedOne) {
  // Decoding is run for its side effect of filling the table. The values checked belong to the
  // reflected polynomial 0xedb88320.
  decode(stream("good.xz"));
  EXPECT_EQ(cells.crc32_table[0], 0u);
  EXPECT_EQ(cells.crc32_table[1], 0x77073096u);
  EXPECT_EQ(cells.crc32_table[255], 0x2d02ef8du);
}

using DecompressPayload = XzWrapper;

TEST_F(DecompressPayload, RecordsItsRunAndUnpacksFromTheAddressTable) {
  std::vector<uint8_t> in = stream("good.xz");
  uint32_t size = static_cast<uint32_t>(original_.size());
  in.insert(in.end(), reinterpret_cast<uint8_t*>(&size), reinterpret_cast<uint8_t*>(&size) + 4);
  // The addresses are taken after the insert, which may move the vector's storage.
  address_table[AT_COMPRESSED_START] = addr(in.data());
  address_table[AT_COMPRESSED_END] = addr(in.data() + in.size());
  decompress_payload(addr(out_.data()), addr(heap), addr(heap) + BOOT_HEAP_SIZE, 0x8e0);
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(cells.output, addr(out_.data()));
  EXPECT_EQ(cells.heap_start, addr(heap));
  EXPECT_EQ(cells.heap_end, addr(heap) + BOOT_HEAP_SIZE);
  EXPECT_EQ(cells.machine_type, 0x8e0u);
  EXPECT_EQ(memcmp(out_.data(), original_.data(), original_.size()), 0);
}

TEST_F(DecompressPayload, AFailureEndsInTheHaltWithTheDecodersMessage) {
  std::vector<uint8_t> in = stream("damaged.xz");
  address_table[AT_COMPRESSED_START] = addr(in.data());
  address_table[AT_COMPRESSED_END] = addr(in.data() + in.size());
  // The direct call of setjmp gives 0 and enters the block; the jump out of the halt comes back
  // here with 1 and skips it. The input vector is built before this point, so it outlives the
  // jump.
  if (setjmp(halted) == 0) {
    decompress_payload(addr(out_.data()), addr(heap), addr(heap) + BOOT_HEAP_SIZE, 0);
    ADD_FAILURE() << "returned after a corrupt stream";
  }
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "XZ-compressed data is corrupt");
}

}  // namespace
