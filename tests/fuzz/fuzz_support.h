// Helpers the fuzz targets share: copies of the input placed where a read
// past either end is reported at once, and guarded address ranges.
#pragma once

#include <sanitizer/asan_interface.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

namespace fuzz {

// The input (or, for null data, uninitialised room) in a heap block of its
// own, `misalign` bytes past an 8-byte boundary (the allocator's blocks
// start on one); the bytes before the copy are poisoned and the block ends
// with it, so ASan sees every stray read.
class Placed {
 public:
  Placed(const void* data, size_t size, size_t misalign) : misalign_(misalign) {
    block_ = static_cast<uint8_t*>(malloc(misalign + size + (size == 0)));
    if (data != nullptr && size != 0) memcpy(block_ + misalign, data, size);
    ASAN_POISON_MEMORY_REGION(block_, misalign);
  }
  ~Placed() {
    ASAN_UNPOISON_MEMORY_REGION(block_, misalign_);
    free(block_);
  }
  Placed(const Placed&) = delete;
  Placed& operator=(const Placed&) = delete;
  uint8_t* data() const { return block_ + misalign_; }

 private:
  uint8_t* block_;
  size_t misalign_;
};

// The two placements a devicetree may have in memory: 8-aligned, and
// 4-aligned but not 8 (a boot loader or firmware may hand over either).
constexpr size_t kTreePlacements[] = {0, 4};

// A range of `bytes` readable, zero-filled bytes with an inaccessible page
// before it and after it. Made once per process; reset() zeroes it again.
class GuardedArea {
 public:
  explicit GuardedArea(size_t bytes) : bytes_(bytes) {
    uint8_t* all = static_cast<uint8_t*>(
        mmap(nullptr, bytes + 2 * kGuard, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
    if (all == MAP_FAILED) abort();
    start_ = all + kGuard;
    if (mprotect(start_, bytes, PROT_READ | PROT_WRITE) != 0) abort();
  }
  uint8_t* start() const { return start_; }
  size_t size() const { return bytes_; }
  void reset() { madvise(start_, bytes_, MADV_DONTNEED); }

  static constexpr size_t kGuard = 0x10000;

 private:
  size_t bytes_;
  uint8_t* start_;
};

inline uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
inline uint32_t le32(const uint8_t* p) { return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]; }
inline uint32_t addr(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// The bytes a devicetree input stands for, placed in a block of exactly
// that size: a blob beginning with the magic is as long as its header says
// (it must fit the input), but no shorter than the magic and totalsize that
// a reader must see to learn its size; any other blob is taken whole. 0 for
// inputs to skip.
constexpr size_t kFdtSizeFields = 8;
inline size_t tree_bytes(const uint8_t* data, size_t size) {
  if (size < kFdtSizeFields) return 0;
  if (be32(data) != 0xd00dfeed) return size;
  const uint32_t total = be32(data + 4);
  if (total > size) return 0;
  return total < kFdtSizeFields ? kFdtSizeFields : total;
}

}  // namespace fuzz
