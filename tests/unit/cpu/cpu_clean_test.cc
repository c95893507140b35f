// The clean routines, run as assembled under a fake coprocessor.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "boot/cpu/cp15.h"
#include "cpu_fixture.h"

namespace {

using Names = std::vector<std::string>;

// An empty ops list demands that the routine makes no CP15 access at all once the dispatch has
// read the MIDR.
struct DeferredCase {
  const char* what;
  CoreIds core;
  Names ops;  // after the MIDR read
};

// The v7 routine must end with this sequence whether or not it cleaned any line, so the deferred,
// whole-cache and by-address tests compare against the same list.
const Names kV7Barriers = {"DSB", "ICIALLU", "DSB", "ISB"};
Names with_v7_barriers(Names head) {
  head.insert(head.end(), kV7Barriers.begin(), kV7Barriers.end());
  return head;
}

// The three v7 entries differ in how the barriers become usable. With CP15BEN set, one SCTLR read
// is enough. With it clear, SCTLR is read and written, then ID_ISAR4 picks the ISB form: bits
// 19:16 are 1 in 0x10142, giving the instruction, and 0 in 0x141, giving the CP15 write.
const DeferredCase kDeferred[] = {
    {"v3 (ARM740T)", {0x41807400, 0, 0, 0, 0, 0x7d}, {}},
    {"mpu_v4 (arm946)", kArm946, {}},
    {"v5 loop (arm926)", kArm926, {}},
    {"by reading (SA-110)", {0x4401a10f, 0, 0, 0, 0, 0x7d}, {}},
    {"by reading (sa1110)", kSa1110, {}},
    {"by reading (Marvell row 9)", {0x56056931, 0, 0, 0, 0, 0x7d}, {}},
    {"v5 loop (Marvell row 10)", {0x56158040, 0, 0, 0, 0, 0x7d}, {}},
    {"v5 loop (Marvell row 11)", {0x56251311, 0, 0, 0, 0, 0x7d}, {}},
    {"fa (FA526)", {0x66015261, 0, 0, 0, 0, 0x7d}, {}},
    {"by reading (ti925t)", {0x54029252, 0x05109149, 0, 0, 0, 0x7d}, {}},
    {"by reading (pxa270)", {0x69054110, 0x0d172172, 0, 0, 0, 0x7d}, {}},
    {"v5 loop (arm1026)", {0x4106a262, 0x01dd20d2, 0, 0, 0, 0x7d}, {}},
    {"v6 (arm1136)", kArm1136, {"ICIALLU", "DSB"}},
    {"v7, CP15BEN set (cortex-a15)", kCortexA15, with_v7_barriers({"SCTLR"})},
    {"v7, CP15BEN clear (cortex-r5)", kCortexR5,
     with_v7_barriers({"SCTLR", "SCTLR", "ID_ISAR4", "ISB_INSN"})},
    {"v7 row on ARMv6, CP15BEN clear (arm11mpcore)", kArm11Mp,
     with_v7_barriers({"SCTLR", "SCTLR", "ID_ISAR4", "ISB"})},
};

class CpuClean : public CpuTest {};

TEST_F(CpuClean, DeferredSkipsAllDataCacheWork) {
  for (const DeferredCase& c : kDeferred) {
    SCOPED_TRACE(c.what);
    use(c.core);
    // The range is not empty, so a by-address routine that ignored the deferred flag would show
    // its line operations here.
    call(addr(caches_clean), 0x1000, 0x2000, /*deferred=*/true);
    EXPECT_EQ(cpu_.names_after_midr(), c.ops);
  }
}

TEST_F(CpuClean, WholeCacheRoutines) {
  struct {
    const char* what;
    CoreIds core;
    Names ops;
  } cases[] = {
      {"v3", {0x41807400, 0, 0, 0, 0, 0x7d}, {"INV_UNIFIED"}},
      {"fa", {0x66015261, 0, 0, 0, 0, 0x7d}, {"CLEAN_INV_DCACHE", "ICIALLU", "DSB"}},
      {"v6", kArm1136, {"CLEAN_INV_DCACHE", "ICIALLU", "CLEAN_INV_UNIFIED", "DSB"}},
      // ID_MMFR1 reports the whole-cache operation: the range is ignored.
      {"v7 on arm1176", kArm1176,
       with_v7_barriers({"SCTLR", "ID_MMFR1", "CLEAN_INV_DCACHE"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    use(c.core);
    call(addr(caches_clean), 0x1000, 0x2000);
    EXPECT_EQ(cpu_.names_after_midr(), c.ops);
  }
}

// The fake answers the first three test-and-clean reads with Z clear and the fourth with Z set, so
// three dirty rounds take four operations.
TEST_F(CpuClean, TestCleanLoopRunsUntilTheCacheIsClean) {
  use(kArm926);
  cpu_.dirty_rounds = 3;
  call(addr(caches_clean), 0, 0);
  EXPECT_EQ(cpu_.names_after_midr(),
            (Names{"TEST_CLEAN_INV", "TEST_CLEAN_INV", "TEST_CLEAN_INV", "TEST_CLEAN_INV", "ICIALLU", "DSB"}));
}

// The operand is index << 26 | segment << 5. Counting down from index 63 and segment 7 starts at
// 0xfc000000 | 0xe0 and ends at 0. With exactly 512 operations, finding all 8 * 64 values in the
// set also proves that none is repeated.
TEST_F(CpuClean, ProtectionUnitByIndexAllLinesHighestFirst) {
  use(kArm946);
  call(addr(caches_clean), 0, 0);
  std::vector<Cp15Op> lines = cpu_.ops_named("CLEAN_INV_INDEX");
  ASSERT_EQ(lines.size(), 512u);
  EXPECT_EQ(lines.front().value, 0xfc0000e0u);
  EXPECT_EQ(lines.back().value, 0u);
  std::set<uint32_t> seen;
  for (const Cp15Op& op : lines) seen.insert(op.value);
  for (uint32_t seg = 0; seg < 8; seg++)
    for (uint32_t idx = 0; idx < 64; idx++) EXPECT_TRUE(seen.count(idx << 26 | seg << 5));
  Names n = cpu_.names_after_midr();
  EXPECT_EQ(Names(n.end() - 2, n.end()), (Names{"ICIALLU", "DSB"}));
}

struct RangeCase {
  uint32_t start, end;
  std::vector<uint32_t> lines;
};
// The end is exclusive and the start is rounded down to its 64-byte line, so 0x1001-0x1041 still
// reaches the line at 0x1040. An empty or reversed range cleans nothing. The range across
// 0x80000000 needs an unsigned comparison, and in the last one the address after 0xffffffc0 wraps
// to 0, which must end the loop.
const RangeCase kRanges[] = {
    {0x1001, 0x1041, {0x1000, 0x1040}},
    {0x1000, 0x1040, {0x1000}},
    {0x1000, 0x1000, {}},
    {0x2000, 0x1000, {}},
    {0x7fffffc0, 0x80000040, {0x7fffffc0, 0x80000000}},
    {0xffffff80, 0xffffffff, {0xffffff80, 0xffffffc0}},
};

TEST_F(CpuClean, ArmV7ByAddressEachLineOnce) {
  for (const RangeCase& c : kRanges) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.start << "-" << c.end);
    use(kCortexA15);  // DminLine 4: 64-byte lines; ID_MMFR1 bits 19:16 = 0
    call(addr(caches_clean), c.start, c.end);
    std::vector<uint32_t> got;
    for (const Cp15Op& op : cpu_.ops_named("DCCIMVAC")) got.push_back(op.value);
    EXPECT_EQ(got, c.lines);
    // The barriers are required for the empty and reversed ranges too.
    Names n = cpu_.names_after_midr();
    EXPECT_EQ(Names(n.end() - 4, n.end()), kV7Barriers);
  }
}

TEST_F(CpuClean, ByReadingSizesFromTheCacheType) {
  struct {
    uint32_t ctr;
    uint32_t size, step;
  } cases[] = {
      {3u << 18 | 2u << 12, 0x2000, 32},                     // 8 KiB in 32-byte steps
      {3u << 18 | CTR_V4_DSIZE_MUL | 2u << 12, 0x3000, 32},  // 12 KiB
      {kSa1110.midr, 0x10000, 32},                           // CTR reads as MIDR
  };
  uint32_t base = addr(v4_caches_clean_by_reading) & ~0x3fu;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.ctr);
    use(kSa1110);
    cpu_.ctr = c.ctr;
    call(addr(caches_clean), 0, 0);
    // Plain loads do not trap, so the reads that push out the dirty lines leave no entry between
    // CTR and ICIALLU.
    EXPECT_EQ(cpu_.names_after_midr(), (Names{"CTR", "ICIALLU", "INV_DCACHE", "DSB"}));
    // At the invalidation after the loads: r2 = end of the reads, r3 =
    // step, r5 = where the loads stopped.
    const Cp15Op& after = cpu_.ops_named("ICIALLU").front();
    EXPECT_EQ(after.regs[2] - base, c.size);
    EXPECT_EQ(after.regs[3], c.step);
    EXPECT_EQ(after.regs[5], after.regs[2]);
  }
}

}  // namespace
