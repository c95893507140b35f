// find_memory_start over real trees compiled by dtc: the guess is kept when
// it lies in described memory or when the tree cannot be trusted; otherwise
// the lowest usable start below 4 GiB, aligned up to 2 MiB.
#include "boot/memory_start.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
// After the C++ string header on purpose: the library's environment must
// not clash with its overloads.
#include <libfdt.h>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/tree_layout.h"

namespace {

std::vector<uint8_t> load_tree(const std::string& name) {
  std::ifstream in(std::string(ORVEK_TREES) + "/" + name + ".dtb", std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Where a blob starts: on 8 bytes, on 4 but not 8 (boot loaders and
// firmware pass such trees), or so that its last byte is the last mapped one.
enum class Place { kAligned8, kAligned4, kEndAtGuard };

// The blob sits right before an unmapped page, so any read past its end
// faults instead of passing unseen.
class GuardedBlob {
 public:
  explicit GuardedBlob(const std::vector<uint8_t>& bytes, Place place = Place::kAligned8) {
    page_ = sysconf(_SC_PAGESIZE);
    size_ = (bytes.size() + 8 + page_ - 1) / page_ * page_ + page_;
    base_ = static_cast<uint8_t*>(mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    mprotect(base_ + size_ - page_, page_, PROT_NONE);
    uint8_t* guard = base_ + size_ - page_;
    // dtc blobs are a multiple of 4: an 8-aligned end keeps the start aligned.
    data_ = guard - ((bytes.size() + 7) & ~size_t{7});
    if (place == Place::kAligned4) data_ -= 4;
    if (place == Place::kEndAtGuard) data_ = guard - bytes.size();
    memcpy(data_, bytes.data(), bytes.size());
  }
  ~GuardedBlob() { munmap(base_, size_); }
  uint8_t* data() { return data_; }

 private:
  size_t page_, size_;
  uint8_t* base_;
  uint8_t* data_;
};

uint32_t run(const std::string& tree, uint32_t guess, Place place = Place::kAligned8) {
  GuardedBlob blob(load_tree(tree), place);
  return find_memory_start(guess, blob.data());
}

struct Case {
  const char* tree;
  uint32_t guess;
  uint32_t expected;
};

const Case kCases[] = {
    // Guess inside a bank is kept; outside, the bank's start.
    {"one_bank", 0x88000000, 0x88000000},
    {"one_bank", 0x00000000, 0x80000000},
    {"one_bank", 0x90000000, 0x80000000},  // the bank's end is exclusive
    {"unaligned_bank", 0x00000000, 0x80200000},
    // The lowest of several banks, in any document order and depth.
    {"two_banks", 0x00000000, 0x80000000},
    {"two_banks", 0x98000000, 0x98000000},
    // Two cells: memory above 4 GiB is ignored; a bank may reach 4 GiB.
    {"cells_two", 0xf8000000, 0xf8000000},
    {"cells_two", 0x10000000, 0x80000000},
    {"cells_two_high_only", 0x10000000, 0x10000000},
    {"cells_two_high_only", 0x50000000, 0x50000000},  // not [0, 1 GiB) either
    // The usable range clips memory, also when the guess lies in the bank.
    {"usable_range", 0x88000000, 0x84000000},
    {"usable_range", 0x00000000, 0x84000000},
    {"usable_range_disjoint", 0x88000000, 0x88000000},
    {"usable_range_zero_size", 0x08000000, 0x08000000},
    {"usable_range_high", 0x08000000, 0x08000000},
    {"usable_range_short", 0x00000000, 0x80000000},  // no whole entry: no range
    // "orvek,usable-memory" wins over "reg"; a short one skips the node.
    {"usable_memory_first", 0x88000000, 0x90000000},
    {"usable_memory_short", 0x00000000, 0x00000000},
    // Whole entries only; a zero-size entry does not lower the minimum.
    {"reg_ten_bytes", 0x00000000, 0x80000000},
    {"reg_short", 0x00000000, 0x00000000},
    {"zero_size_entry", 0x00000000, 0x80000000},
    // Trees that give nothing keep the guess.
    {"no_memory", 0x40000000, 0x40000000},
    // Counts above 2: read with fewer cells, these entries would be banks.
    {"address_cells_three", 0x00000000, 0x00000000},
    {"size_cells_three", 0x00000000, 0x00000000},
    // A missing or short count property counts as 1.
    {"size_cells_missing", 0x00000000, 0x80000000},
    {"cells_short", 0x00000000, 0x80000000},
    // Counts of 0: entries with no length must not stall the walk.
    {"cells_zero", 0x08000000, 0x08000000},
    {"size_cells_zero", 0x08000000, 0x08000000},
    // "memory" without its NUL is no string "memory".
    {"device_type_unterminated", 0x00000000, 0x00000000},
    // The usable range of a QEMU virt tree with 1 GiB of RAM.
    {"virt_usable_range", 0x40000000, 0x42000000},
    // At the top of the address space: a lowest start above the last 2 MiB
    // boundary below 4 GiB has nowhere to round up to, and keeps the guess;
    // that boundary itself is still taken.
    {"top_bank", 0x40000000, 0x40000000},
    {"top_bank", 0x80000000, 0x80000000},
    {"top_usable_range", 0x40000000, 0x40000000},
    {"last_aligned_bank", 0x00000000, 0xffe00000},
    // A size near 2^64 reaches the top instead of wrapping below its start.
    {"size_wraps", 0x90000000, 0x90000000},
    {"usable_range_size_wraps", 0x88000000, 0x84000000},
};

TEST(FindMemoryStart, TableOfTrees) {
  for (Place place : {Place::kAligned8, Place::kAligned4}) {
    for (const Case& c : kCases) {
      EXPECT_EQ(run(c.tree, c.guess, place), c.expected)
          << c.tree << " guess 0x" << std::hex << c.guess << (place == Place::kAligned4 ? " at 4 mod 8" : "");
    }
  }
}

TEST(FindMemoryStart, NotADevicetreeKeepsTheGuess) {
  EXPECT_EQ(find_memory_start(0x60000000, nullptr), 0x60000000u);
  // An ATAG list (ATAG_CORE first) as older boot loaders pass it.
  const uint32_t tags[] = {5, 0x54410001, 0, 0x1000, 0, 0, 0};
  EXPECT_EQ(find_memory_start(0x60000000, tags), 0x60000000u);
  std::vector<uint8_t> bad = load_tree("one_bank");
  for (int i = 0; i < 4; ++i) {
    std::vector<uint8_t> copy = bad;
    copy[i] ^= 0x01;
    GuardedBlob blob(copy);
    EXPECT_EQ(find_memory_start(0x08000000, blob.data()), 0x08000000u) << "magic byte " << i;
  }
}

uint32_t be(uint32_t v) { return __builtin_bswap32(v); }

TEST(FindMemoryStart, CorruptHeadersNeverFault) {
  // Header fields that point past the blob: the library refuses them and
  // the guess stands. The guard page catches any read past the end.
  struct Patch {
    size_t offset;
    uint32_t value;
  };
  const Patch patches[] = {
      {4, 0x40},           // totalsize far too small
      {4, 0x7fffffff},     // totalsize far too large
      {8, 0x7ffffff0},     // struct block off the end
      {12, 0x7ffffff0},    // strings block off the end
      {20, 1},             // version older than the library reads
      {36, 0x7ffffff0},    // struct size off the end
  };
  for (const Patch& p : patches) {
    std::vector<uint8_t> tree = load_tree("one_bank");
    uint32_t v = be(p.value);
    memcpy(&tree[p.offset], &v, 4);
    GuardedBlob blob(tree);
    uint32_t got = find_memory_start(0x08000000, blob.data());
    EXPECT_TRUE(got == 0x08000000u || got == 0x80000000u) << "patch at " << p.offset;
  }
  // A blob truncated inside its structure block, header shrunk to match.
  std::vector<uint8_t> tree = load_tree("one_bank");
  uint32_t off_struct, size_struct;
  memcpy(&off_struct, &tree[8], 4);
  memcpy(&size_struct, &tree[36], 4);
  uint32_t cut = be(off_struct) + be(size_struct) / 2;
  uint32_t total = be(cut);
  uint32_t half = be(be(size_struct) / 2);
  memcpy(&tree[4], &total, 4);
  memcpy(&tree[36], &half, 4);
  tree.resize(cut);
  GuardedBlob blob(tree);
  EXPECT_EQ(find_memory_start(0x08000000, blob.data()), 0x08000000u);
}

TEST(FindMemoryStart, HeaderShorterThanTheLibraryReadsKeepsTheGuess) {
  // A blob exactly as long as its totalsize, ending at the last mapped byte
  // (as a tree ending at the last byte of RAM does). The library reads the
  // strings size of every version and the structure size of version 17,
  // whatever the totalsize says.
  struct Short {
    uint32_t version, total;
  };
  for (const Short& c : {Short{2, 32}, Short{16, 36}, Short{17, 36}, Short{17, 8}}) {
    std::vector<uint8_t> t(c.total, 0);
    using namespace tree_layout;
    put(t, 0, 0xd00dfeed);
    put(t, kTotalSize, c.total);
    if (c.total >= 28) {
      for (size_t field : {kOffStruct, kOffStrings, kOffMemRsv}) put(t, field, c.total);
      put(t, 20, c.version);
      put(t, 24, 2);
    }
    GuardedBlob blob(t, Place::kEndAtGuard);
    EXPECT_EQ(find_memory_start(0x08000000, blob.data()), 0x08000000u) << "version " << c.version << " size " << c.total;
  }
}

TEST(FindMemoryStart, MalformedBlocksKeepTheGuess) {
  // one_bank with its blocks laid out again. Moved but aligned, it still
  // reads at either alignment; with a block off its alignment or the
  // reservations unterminated, it is refused before any walk.
  using tree_layout::Layout;
  const std::vector<uint8_t> tree = load_tree("one_bank");
  for (Place place : {Place::kAligned8, Place::kAligned4}) {
    EXPECT_EQ(find_memory_start(0x08000000, GuardedBlob(relayout(tree, Layout::kMoved), place).data()),
              0x80000000u);
    for (Layout l : tree_layout::kMalformed)
      EXPECT_EQ(find_memory_start(0x08000000, GuardedBlob(relayout(tree, l), place).data()), 0x08000000u)
          << tree_layout::name(l);
  }
  // The tree itself off 4-byte alignment.
  std::vector<uint8_t> shifted(tree.size() + 16);
  uint8_t* at = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(shifted.data()) + 7) & ~uintptr_t{7}) + 2;
  memcpy(at, tree.data(), tree.size());
  EXPECT_EQ(find_memory_start(0x08000000, at), 0x08000000u);
}

TEST(FindMemoryStart, DeviceTypeThatEndsTheBlobIsNotReadPast) {
  // Strings first, then a structure block that ends inside the root's
  // "device_type" = "memo" with no NUL: the last byte of the blob is the
  // last mapped one, and a comparison with "memory" would read on.
  const char kName[] = "device_type";
  std::vector<uint8_t> t(40 + 16, 0);
  t.insert(t.end(), kName, kName + sizeof(kName));
  while (t.size() % 4) t.push_back(0);
  const uint32_t struct_at = t.size();
  for (uint32_t word : {0x1u, 0x0u, 0x3u, 0x4u, 0x0u}) {  // BEGIN_NODE "", PROP len 4, name 0
    uint32_t w = be(word);
    t.insert(t.end(), reinterpret_cast<uint8_t*>(&w), reinterpret_cast<uint8_t*>(&w) + 4);
  }
  for (char c : {'m', 'e', 'm', 'o'}) t.push_back(c);
  using namespace tree_layout;
  put(t, 0, 0xd00dfeed);
  put(t, kTotalSize, t.size());
  put(t, kOffStruct, struct_at);
  put(t, kOffStrings, 56);
  put(t, kOffMemRsv, 40);
  put(t, 20, 17);
  put(t, 24, 16);
  put(t, kSizeStrings, sizeof(kName));
  put(t, kSizeStruct, t.size() - struct_at);
  GuardedBlob blob(t, Place::kEndAtGuard);
  EXPECT_EQ(find_memory_start(0x08000000, blob.data()), 0x08000000u);
}

TEST(FindMemoryStart, TreeWrittenByTheLibrary) {
  // The same library the image reads with, used from C++ to write a tree:
  // two cells, one bank below and one above 4 GiB.
  std::vector<uint8_t> buf(4096);
  ASSERT_EQ(fdt_create_empty_tree(buf.data(), static_cast<int>(buf.size())), 0);
  ASSERT_EQ(fdt_setprop_u32(buf.data(), 0, "#address-cells", 2), 0);
  ASSERT_EQ(fdt_setprop_u32(buf.data(), 0, "#size-cells", 2), 0);
  int node = fdt_add_subnode(buf.data(), 0, "memory@60100000");
  ASSERT_GE(node, 0);
  ASSERT_EQ(fdt_setprop_string(buf.data(), node, "device_type", "memory"), 0);
  const uint32_t reg[] = {be(1), be(0), be(0), be(0x40000000), be(0), be(0x60100000), be(0), be(0x01000000)};
  ASSERT_EQ(fdt_setprop(buf.data(), node, "reg", reg, sizeof(reg)), 0);
  const char* path = "/memory@60100000";
  EXPECT_STREQ(std::strrchr(path, '@'), "@60100000");
  EXPECT_EQ(fdt_path_offset(buf.data(), path), node);
  GuardedBlob blob(buf);
  EXPECT_EQ(find_memory_start(0, blob.data()), 0x60200000u);
  EXPECT_EQ(find_memory_start(0x60800000, blob.data()), 0x60800000u);
}

TEST(DtReadCells, OneOrTwoCells) {
  const uint32_t cells[] = {be(0x12345678), be(0x9abcdef0)};
  EXPECT_EQ(dt_read_cells(cells, 1), 0x12345678u);
  EXPECT_EQ(dt_read_cells(cells, 2), 0x123456789abcdef0ull);
  EXPECT_EQ(dt_read_cells(cells, 0), 0u);
}

}  // namespace
