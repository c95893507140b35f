// The processor table and the cache-on/off routines, run as assembled under
// a fake coprocessor.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "boot/cpu/cp15.h"
#include "cpu_fixture.h"
#include "image/layout.h"

namespace {

using Names = std::vector<std::string>;

// A row matches when (MIDR ^ value) & mask is 0, so bits clear in the mask are ignored.
struct Row {
  uint32_t value, mask;
  const char *on, *off, *clean;  // nullptr: the slot is a plain return
};
// Order matters because the first match wins. 0x56056931 matches rows 9, 11 and 14; if row 11 came
// first, the core would get the test-and-clean loop instead of cleaning by reading. The last row
// has an empty mask and matches any MIDR, so a search always ends inside the table.
const Row kRows[CPU_TABLE_ROWS] = {
    {0x41000000, 0xff00f000, nullptr, nullptr, nullptr},
    {0x41007000, 0xfff8fe00, nullptr, nullptr, nullptr},
    {0x41807200, 0xffffff00, "mmu_v4_caches_on", "mmu_v4_caches_off", nullptr},
    {0x41007400, 0xff00ff00, "mpu_v3_caches_on", "mpu_v3_caches_off", "v3_caches_clean"},
    {0x41009400, 0xff00ff00, "mpu_v4_caches_on", "mpu_v4_caches_off", "mpu_v4_caches_clean"},
    {0x41069260, 0xff0ffff0, "mmu_v4_caches_on", "mmu_v4_caches_off", "v5_caches_clean_loop"},
    {0x00007000, 0x0000f000, nullptr, nullptr, nullptr},
    {0x4401a100, 0xffffffe0, "mmu_v4_caches_on", "mmu_v4_caches_off", "v4_caches_clean_by_reading"},
    {0x6901b110, 0xfffffff0, "mmu_v4_caches_on", "mmu_v4_caches_off", "v4_caches_clean_by_reading"},
    {0x56056900, 0xffffff00, "mmu_v4_caches_on", "mmu_v4_caches_off", "v4_caches_clean_by_reading"},
    {0x56158000, 0xfffff000, "mmu_v4_caches_on", "mmu_v4_caches_off", "v5_caches_clean_loop"},
    {0x56050000, 0xff0f0000, "mmu_v4_caches_on", "mmu_v4_caches_off", "v5_caches_clean_loop"},
    {0x66015261, 0xff01fff1, "mmu_fa_caches_on", "mmu_v4_caches_off", "fa_caches_clean"},
    {0x00020000, 0x000f0000, "mmu_v4_caches_on", "mmu_v4_caches_off", "v4_caches_clean_by_reading"},
    {0x00050000, 0x000f0000, "mmu_v4_caches_on", "mmu_v4_caches_off", "v4_caches_clean_by_reading"},
    {0x00060000, 0x000f0000, "mmu_v4_caches_on", "mmu_v4_caches_off", "v5_caches_clean_loop"},
    {0x0007b000, 0x000ff000, "mmu_v6_caches_on", "mmu_v4_caches_off", "v6_caches_clean"},
    {0x000f0000, 0x000f0000, "mmu_v7_caches_on", "mmu_v7_caches_off", "v7_caches_clean"},
    {0x00000000, 0x00000000, nullptr, nullptr, nullptr},
};

// The routine a slot word leads to: a B to it, or nullptr for mov pc, lr.
std::string slot_target(const uint32_t* slot) {
  uint32_t insn = *slot;
  // A slot that only returns yields the string "none", which the row test also uses for a null
  // entry in kRows.
  if (insn == 0xe1a0f00e) return "none";
  if ((insn & 0xff000000) != 0xea000000) return "not a branch";
  // Shifting left by 8 drops the condition and opcode, and the arithmetic shift right by 6 leaves
  // the signed 24-bit word offset times 4. For 0xeafffffe this gives -8.
  int32_t off = int32_t(insn << 8) >> 6;
  // In ARM state the pc reads as the instruction's address plus 8, so the offset -8 is a branch to
  // the slot itself.
  uint32_t target = uint32_t(uintptr_t(slot)) + 8 + uint32_t(off);
  uint32_t base = uint32_t(uintptr_t(cpu_code_start));
  std::string name = routine_at(target, base);
  return name;
}

TEST(CpuTableWords, EveryRowAsAssembled) {
  for (int i = 0; i < CPU_TABLE_ROWS; i++) {
    // A row holds the value, the mask and then the on, off and clean slots, so slot s is word 2 +
    // s.
    const uint32_t* row = cpu_cache_ops_table + i * CPU_ROW_WORDS;
    SCOPED_TRACE("row " + std::to_string(i));
    EXPECT_EQ(row[0], kRows[i].value);
    EXPECT_EQ(row[1], kRows[i].mask);
    const char* want[3] = {kRows[i].on, kRows[i].off, kRows[i].clean};
    for (int s = 0; s < 3; s++) EXPECT_EQ(slot_target(row + 2 + s), want[s] ? want[s] : "none");
  }
  // The hand-over cleans from the dispatch on: table, off and clean
  // routines must follow it in this order.
  EXPECT_LT(cpu_table_dispatch, reinterpret_cast<char*>(cpu_cache_ops_table));
  // The + 1 lets the first off routine start right at the table's end, while any overlap still
  // fails.
  EXPECT_LT(reinterpret_cast<char*>(cpu_cache_ops_table + CPU_TABLE_ROWS * CPU_ROW_WORDS),
            mpu_v4_caches_off + 1);
  EXPECT_LT(mmu_v7_caches_off, mpu_v4_caches_clean);
  EXPECT_LT(v3_caches_clean, cpu_code_end);
  // The cache-on entry has to stay below the dispatch, outside the span that starts there.
  EXPECT_LT(caches_on, cpu_table_dispatch);
}

// row is an index into kRows and the assembled table alike, so inserting a row means renumbering
// the cases behind it.
struct MidrCase {
  uint32_t midr;
  int row;
  const char* what;
};
// Several entries sit just outside a row to pin its mask. 0x66015260 misses row 12 because that
// mask includes bit 0, and 0x4107c000 misses row 16 because bits 15:12 are 0xc, not 0xb. Both fall
// through to the last row.
const MidrCase kCorpus[] = {
    {0x41069265, 5, "ARM926EJ-S: its own row before the ARMv5TEJ row"},
    {0x41807203, 2, "ARM720T before the generic ARM7 row"},
    {0x4107b364, 16, "ARM1136 with architecture field 7"},
    {0x410fb767, 17, "ARM1176: CPUID scheme"},
    {0x41560600, 0, "ARM, ID format before ARM7"},
    {0x4d01a123, 18, "arch 1 from an implementer no row names"},
    {0x41007100, 1, "ARM710, no Thumb"},
    {0x41807400, 3, "ARM740T"},
    {0x41129400, 4, "ARM940T"},
    {0x54007200, 6, "ARM7 ID format, another implementer"},
    {0x56056931, 9, "Marvell variant 0 part 0x693"},
    {0x56158040, 10, "Marvell variant 1 part 0x804"},
    {0x56251311, 11, "Marvell arch 5, other"},
    {0x66015261, 12, "FA526"},
    {0x66015260, 18, "Faraday part 0x526 with revision bit 0 clear"},
    {0x4107c000, 18, "ARMv6 outside the ARM11 family"},
    {0x41049000, 18, "ARMv5T, no row"},
    {0x4401a10f, 7, "SA-110"},
    // QEMU's models.
    {0x41059461, 4, "arm946"},
    {0x4106a262, 15, "arm1026"},
    {0x4117b363, 16, "arm1136"},
    {0x4107b362, 16, "arm1136-r2"},
    {0x410fb022, 17, "arm11mpcore"},
    {0x410fc080, 17, "cortex-a8"},
    {0x410fc090, 17, "cortex-a9"},
    {0x410fc075, 17, "cortex-a7"},
    {0x414fc0f0, 17, "cortex-a15"},
    {0x411fd070, 17, "max"},
    {0x411fc153, 17, "cortex-r5"},
    {0x69052100, 14, "pxa250"},
    {0x69054117, 14, "pxa270-c5"},
    {0x4401a11b, 7, "sa1100"},
    {0x6901b119, 8, "sa1110"},
    {0x54029252, 13, "ti925t"},
};

class CpuDispatch : public CpuTest, public ::testing::WithParamInterface<MidrCase> {};

// The row is checked twice: by searching the table words in C++, then by running all three entry
// points. A failure in the second part alone points at the dispatch code or a slot, not at values
// and masks.
TEST_P(CpuDispatch, SelectsTheFirstMatchingRow) {
  const MidrCase& c = GetParam();
  SCOPED_TRACE(c.what);
  // The first match over the assembled words...
  int first = -1;
  for (int i = 0; i < CPU_TABLE_ROWS && first < 0; i++) {
    const uint32_t* row = cpu_cache_ops_table + i * CPU_ROW_WORDS;
    // For 0x4117b363 and row 16 the XOR is 0x41100363, and masking with 0x000ff000 leaves 0, a
    // match.
    if (((c.midr ^ row[0]) & row[1]) == 0) first = i;
  }
  EXPECT_EQ(first, c.row);
  // ...and what the dispatch runs for each entry.
  const Row& want = kRows[c.row];
  const struct {
    const char* entry;
    const char* routine;
  } slots[] = {{caches_on, want.on}, {caches_off, want.off}, {caches_clean, want.clean}};
  for (const auto& s : slots) {
    // Each entry starts from a fresh fake, since the cache-on routines change SCTLR. The other
    // registers suit the v7 routines: CP15BEN is set, so their CP15 barriers raise no fault. Older
    // cores simply run with the same values.
    use(CoreIds{c.midr, 0x8444c004, 3, 0, 0x00111142, 0x00c50078});
    call(addr(s.entry), kd_, kd_ + 0x100);
    ASSERT_FALSE(cpu_.ops.empty());
    EXPECT_EQ(cpu_.ops[0].name, "MIDR");
    if (!s.routine) {
      EXPECT_EQ(cpu_.ops.size(), 1u) << "a slot without a routine does nothing";
    } else {
      ASSERT_GE(cpu_.ops.size(), 2u);
      // The routine is named from the pc of the first access after the MIDR read. Each routine
      // must therefore make that access in its own body, before it enters shared code such as
      // mmu_enable_tail.
      EXPECT_EQ(routine_at(cpu_.ops[1].pc, addr(cpu_code_start)), s.routine);
    }
  }
}

// Test names must be unique within the suite, so a MIDR can appear only once in kCorpus.
INSTANTIATE_TEST_SUITE_P(Corpus, CpuDispatch, ::testing::ValuesIn(kCorpus),
                         [](const ::testing::TestParamInfo<MidrCase>& info) {
                           char name[24];
                           snprintf(name, sizeof name, "midr_%08x", info.param.midr);
                           return std::string(name);
                         });

// The flat map as it should be: the 256 MiB window from the table's
// 256 KiB-aligned base, and the start-up's section and the one after it.
std::vector<uint32_t> expected_table(uint32_t kd, uint32_t code, uint32_t flags) {
  // For kd 0x80008000 the table is at 0x80004000 and the window starts at 0x80000000.
  uint32_t table = (kd - 0x4000) & ~0x3fffu;
  // The window's end needs 64 bits: from 0xf8000000 it is 0x108000000, which would wrap to
  // 0x08000000 in 32 bits and leave the window empty.
  uint64_t ws = table & ~0x3ffffu, we = ws + 0x10000000;
  std::vector<uint32_t> t(4096);
  for (uint32_t i = 0; i < 4096; i++) {
    uint64_t base = uint64_t(i) << 20;
    // Every entry maps its MiB to itself. With flags 0x1e, entry 0x800 becomes 0x80000c1e inside
    // the window, while entry 0 outside it becomes 0x00000c12, without the cacheable and
    // bufferable bits.
    t[i] = uint32_t(base) | 0xc02 | (base >= ws && base < we ? flags : 0x10);
  }
  uint32_t s = code >> 20;
  // The code's section is overwritten after the flat map because it may lie outside the window.
  // For code at 0x00200000, entries 2 and 3 become 0x00200c1e and 0x00300c1e. The second entry
  // covers code that runs over a MiB boundary.
  t[s] = s << 20 | 0xc00 | flags | 4;
  // Code in the last MiB has s = 4095, and a second entry would land past the table.
  if (s < 4095) t[s + 1] = t[s] + 0x100000;
  return t;
}

// The stand-in start-up lies this far below the cache code (CMakeLists.txt).
constexpr uint32_t kStartupBelowCpuCode = 0x1000;
extern "C" const char startup[];

struct TableCase {
  const char* what;
  uint32_t kd, code;  // kernel destination; where the start-up lies (the cache code above it)
  CoreIds core;
  uint32_t flags;
};
const TableCase kTables[] = {
    {"ARMv4 flags, code inside the window", 0x80008000, 0x80010000, kArm926, 0x1e},
    {"ARMv7 flags, code inside the window", 0x80008000, 0x80010000, kCortexA15, 0x0e},
    {"code below the window", 0x10008000, 0x00200000, kArm926, 0x1e},
    {"code in the last MiB", 0x30008000, 0xfff00000, kCortexA15, 0x0e},
    {"window at the top of the address space", 0xf8008000, 0x00300000, kArm926, 0x1e},
    // A MiB boundary between the start-up and the cache code: the start-up's
    // section counts, not the builder's.
    {"start-up below a MiB boundary, ARMv7", 0x10008000, 0x001ff000, kCortexA15, 0x0e},
    {"start-up below a MiB boundary, ARMv4", 0x10008000, 0x001ff000, kArm926, 0x1e},
    {"start-up in the next-to-last MiB", 0x30008000, 0xffeff000, kCortexA15, 0x0e},
};

class CpuPageTable : public CpuTest, public ::testing::WithParamInterface<TableCase> {};

TEST_P(CpuPageTable, FlatMapWithWindowAndCodeSections) {
  const TableCase& c = GetParam();
  SCOPED_TRACE(c.what);
  ASSERT_EQ(uint32_t(cpu_code_start - startup), kStartupBelowCpuCode);
  uint32_t table = c.kd - 0x4000;
  void* mem = map_fixed(table, 0x8000);  // the table and the kernel's first 16 KiB
  ASSERT_NE(mem, nullptr) << "cannot map the table here";
  uint32_t copy = copy_code_to(c.code + kStartupBelowCpuCode);
  ASSERT_NE(copy, 0u) << "cannot map the code here";
  auto* words = static_cast<uint32_t*>(mem);
  for (int i = 0; i < 0x2000; i++) words[i] = 0xdeadbeef;

  use(c.core);
  call_r4(in_copy(copy, caches_on), 0, 0, c.kd);

  std::vector<uint32_t> want = expected_table(c.kd, c.code, c.flags);
  int bad = 0;
  for (uint32_t i = 0; i < 4096 && bad < 5; i++)
    if (words[i] != want[i]) {
      ADD_FAILURE() << "entry " << std::hex << i << " = " << words[i] << ", want " << want[i];
      bad++;
    }
  for (int i = 4096; i < 0x2000; i++) ASSERT_EQ(words[i], 0xdeadbeef) << "written past the table";
  EXPECT_EQ(cpu_.ttbr0, table);
  munmap(mem, 0x8000);
  munmap(reinterpret_cast<void*>(uintptr_t(copy)), 0x20000);
}

INSTANTIATE_TEST_SUITE_P(Layouts, CpuPageTable, ::testing::ValuesIn(kTables),
                         [](const ::testing::TestParamInfo<TableCase>& info) {
                           char name[40];
                           snprintf(name, sizeof name, "kd_%08x_code_%08x_flags_%02x", info.param.kd,
                                    info.param.code, info.param.flags);
                           return std::string(name);
                         });

class CpuOn : public CpuTest {};

// Reads and writes share a name in the list. The first SCTLR is the read, the second the write
// that enables, and the third the read-back.
TEST_F(CpuOn, ArmV4EnablesThroughTheAlignedTail) {
  use(kArm926);
  call(addr(caches_on));
  EXPECT_EQ(cpu_.names_after_midr(),
            (Names{"DSB", "TLBIALL", "SCTLR", "TTBR0", "DACR", "SCTLR", "SCTLR", "TLBIALL"}));
  // For the ARM926 this is 0x00090078 | 0x5030 | 0xd = 0x0009507d.
  EXPECT_EQ(cpu_.sctlr, kArm926.sctlr | 0x5030 | 0xd);
  EXPECT_EQ(cpu_.ttbr0, kd_ - 0x4000);
  // All ones makes every domain a manager, so access permissions are not checked.
  EXPECT_EQ(cpu_.dacr, 0xffffffffu);
  // The SCTLR write opens a 32-byte block that holds the read-back too.
  std::vector<Cp15Op> sctlr = cpu_.ops_named("SCTLR");
  ASSERT_EQ(sctlr.size(), 3u);
  EXPECT_EQ(sctlr[1].pc % 32, 0u);
  EXPECT_EQ(sctlr[2].pc, sctlr[1].pc + 4);
  EXPECT_EQ(routine_at(sctlr[1].pc, addr(cpu_code_start)), "mmu_enable_tail");
}

TEST_F(CpuOn, ArmV6SetsTheUnalignedModelFirst) {
  use(kArm1136);
  // This core's start value has A clear, so the test sets it to prove that the routine clears it.
  cpu_.sctlr |= SCTLR_A;
  call(addr(caches_on));
  std::vector<Cp15Op> w = cpu_.ops_named("SCTLR");
  ASSERT_GE(w.size(), 2u);
  EXPECT_EQ(w[1].value, (kArm1136.sctlr | SCTLR_U));  // first write: A off, U on
  EXPECT_EQ(cpu_.names_after_midr(), (Names{"SCTLR", "SCTLR", "DSB", "TLBIALL", "SCTLR", "TTBR0", "DACR",
                                            "SCTLR", "SCTLR", "TLBIALL"}));
  EXPECT_EQ(cpu_.sctlr, (kArm1136.sctlr | SCTLR_U | 0x5030 | 0xd));
}

// The result is 0x107d: bit 12 is added, but not bit 14, which the ARMv4 and ARMv6 paths also set.
TEST_F(CpuOn, FaradayInvalidatesBothCachesAndSetsOnlyI) {
  use(CoreIds{0x66015261, 0, 0, 0, 0, 0x70});
  call(addr(caches_on));
  EXPECT_EQ(cpu_.names_after_midr(), (Names{"INV_CACHES", "DSB", "TLBIALL", "SCTLR", "TTBR0", "DACR",
                                            "SCTLR", "SCTLR", "TLBIALL"}));
  EXPECT_EQ(cpu_.sctlr, 0x70u | 0x1000 | 0xd);
}

TEST_F(CpuOn, ArmV7VmsaTurnsOnMmuWithClientDomain) {
  use(kCortexA15);
  // Both bits must be gone afterwards. With TRE left on, the C and B bits of the table entries
  // would select remapped attributes instead of their plain meaning.
  cpu_.sctlr |= SCTLR_TRE | SCTLR_A;
  cpu_.ttbcr = 0x80000037;  // EAE, PD1, PD0, N = 7
  call(addr(caches_on));
  EXPECT_EQ(cpu_.sctlr, ((kCortexA15.sctlr | 0x503c | SCTLR_U | SCTLR_M) & ~SCTLR_A));
  // EAE, PD0 and N are cleared and PD1 is kept. EAE would select the long-descriptor format, and a
  // nonzero N would shrink what TTBR0 translates, while this table covers all 4 GiB.
  EXPECT_EQ(cpu_.ttbcr, 0x20u);
  // Domain 0 is 01, client, so its permissions and execute-never bits are checked; the other
  // fifteen domains are managers.
  EXPECT_EQ(cpu_.dacr, 0xfffffffdu);
  EXPECT_EQ(cpu_.ttbr0, kd_ - 0x4000);
  Names n = cpu_.names_after_midr();
  ASSERT_GE(n.size(), 4u);
  EXPECT_EQ(Names(n.end() - 4, n.end()), (Names{"ISB", "SCTLR", "SCTLR", "ISB"}));
}

TEST_F(CpuOn, ArmV7WithoutVmsaOnlyTurnsOnCaches) {
  use(kCortexR5);  // SCTLR 0: CP15BEN clear as well
  // This core's ID_MMFR0 ends in 0, so no table may be built. The pattern makes any write to the
  // first or last entry visible.
  memset(table(), 0x5a, 0x4000);
  call(addr(caches_on));
  EXPECT_EQ(cpu_.sctlr & SCTLR_M, 0u);
  EXPECT_EQ(cpu_.sctlr & (SCTLR_C | SCTLR_I | SCTLR_CP15BEN), SCTLR_C | SCTLR_I | SCTLR_CP15BEN);
  for (const char* op : {"TTBR0", "DACR", "TTBCR", "TLBIALL"}) EXPECT_TRUE(cpu_.ops_named(op).empty()) << op;
  EXPECT_EQ(table()[0], 0x5a5a5a5au);
  EXPECT_EQ(table()[4095], 0x5a5a5a5au);
  EXPECT_EQ(cpu_.ops_named("ISB_INSN").size(), 1u);  // after setting CP15BEN
}

// QEMU models no TLB or cache, so a barrier or invalidation missing or out
// of place before the MMU goes on shows only here: the whole sequence of
// the CPUID row's cache-on, for each way through it.
TEST_F(CpuOn, ArmV7SequenceBeforeAndAfterTheSctlrWrite) {
  // The two TTBCR entries are its read and its write. The ISB after them makes the translation
  // registers take effect before SCTLR turns the MMU on.
  const Names kTail = {"SCTLR", "TTBR0", "DACR", "TTBCR", "TTBCR", "ISB", "SCTLR", "SCTLR", "ISB"};
  auto cat = [](Names a, const Names& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The start of each sequence depends on SCTLR and the ID registers. ID_ISAR4 is read only when
  // CP15BEN had to be set, and the TLB invalidation and table registers appear only if the low
  // bits of ID_MMFR0 report VMSA: 5 on cortex-a15, 3 on arm11mpcore, 0 on cortex-r5.
  struct {
    const char* what;
    CoreIds core;
    Names ops;
  } cases[] = {
      {"VMSA, CP15BEN set (cortex-a15)", kCortexA15, cat({"SCTLR", "ID_MMFR0", "DSB", "TLBIALL"}, kTail)},
      {"VMSA, CP15BEN clear, no ISB instruction (arm11mpcore)", kArm11Mp,
       cat({"SCTLR", "SCTLR", "ID_ISAR4", "ISB", "ID_MMFR0", "DSB", "TLBIALL"}, kTail)},
      {"no VMSA, CP15BEN clear (cortex-r5)", kCortexR5,
       {"SCTLR", "SCTLR", "ID_ISAR4", "ISB_INSN", "ID_MMFR0", "DSB", "SCTLR", "ISB", "SCTLR", "SCTLR", "ISB"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    use(c.core);
    call(addr(caches_on));
    EXPECT_EQ(cpu_.names_after_midr(), c.ops);
    // The write before the read-back carries the final value.
    std::vector<Cp15Op> sctlr = cpu_.ops_named("SCTLR");
    ASSERT_GE(sctlr.size(), 2u);
    EXPECT_FALSE(sctlr[sctlr.size() - 2].read);
    EXPECT_EQ(sctlr[sctlr.size() - 2].value, cpu_.sctlr);
  }
}

// ARM1176 and ARM11MPCore share the CPUID row but have no ISB instruction;
// the fake flags one as a fault, and every ARMv7 CP15 barrier issued while
// CP15BEN is clear.
TEST_F(CpuOn, CpuidRowOnArmV6CoresUsesOnlyTheCp15Barrier) {
  for (const CoreIds& core : {kArm11Mp, kArm1176}) {
    use(core);
    call(addr(caches_on));
    EXPECT_TRUE(cpu_.ops_named("ISB_INSN").empty());
    EXPECT_EQ(cpu_.sctlr & (SCTLR_M | SCTLR_C | SCTLR_I | SCTLR_CP15BEN),
              SCTLR_M | SCTLR_C | SCTLR_I | SCTLR_CP15BEN);
  }
  // cpu_ still holds the last core of the loop, so the order of that list matters here.
  Names n = cpu_.names_after_midr();  // arm1176: CP15BEN already set
  EXPECT_EQ(n[0], "SCTLR");
  EXPECT_EQ(n[1], "ID_MMFR0");
}

// Values are compared as well as names, since swapping two region registers would keep the
// sequence plausible. The loop starts at 1 to leave out the MIDR read. Region 7 is bit 7 in the
// cacheable and bufferable masks, hence 0x80, and its access field is bits 15:14, hence 0xc000.
TEST_F(CpuOn, ProtectionUnitV4) {
  use(kArm946);
  call(addr(caches_on));
  std::vector<std::pair<std::string, uint32_t>> got;
  for (size_t i = 1; i < cpu_.ops.size(); i++) got.emplace_back(cpu_.ops[i].name, cpu_.ops[i].value);
  // c2,c0,0 is the data-cacheable register and c3,c0,0 the bufferable one.
  std::vector<std::pair<std::string, uint32_t>> want = {
      {"MPU_DREGION7", 0x3f}, {"MPU_IREGION7", 0x3f}, {"TTBR0", 0x80},     {"MPU_ICACHEABLE", 0x80},
      {"DACR", 0x80},         {"MPU_IAP", 0xc000},    {"MPU_DAP", 0xc000}, {"DSB", 0},
      {"ICIALLU", 0},         {"INV_DCACHE", 0},      {"SCTLR", 0x78},     {"SCTLR", 0x78 | 0x102d},
      {"ICIALLU", 0},         {"INV_DCACHE", 0},
  };
  EXPECT_EQ(got, want);
}

// With a unified cache there is one set of region registers and no separate instruction side, so
// each ProtectionUnitV4 pair shrinks to one write. SCTLR ends as 0x7d, without bit 12.
TEST_F(CpuOn, ProtectionUnitV3) {
  use(CoreIds{0x41807400, 0, 0, 0, 0, 0x70});
  call(addr(caches_on));
  std::vector<std::pair<std::string, uint32_t>> got;
  for (size_t i = 1; i < cpu_.ops.size(); i++) got.emplace_back(cpu_.ops[i].name, cpu_.ops[i].value);
  std::vector<std::pair<std::string, uint32_t>> want = {
      {"MPU_DREGION7", 0x3f}, {"TTBR0", 0x80},       {"DACR", 0x80},          {"MPU_DAP", 0xc000},
      {"INV_UNIFIED", 0},     {"SCTLR", 0x70},       {"SCTLR", 0x70 | 0x0d},  {"INV_UNIFIED", 0},
  };
  EXPECT_EQ(got, want);
}

// cleared holds the SCTLR bits that must go off; all others have to survive.
struct OffCase {
  const char* what;
  uint32_t midr;
  uint32_t cleared;
  Names ops;
};
const OffCase kOff[] = {
    {"mmu_v4", 0x41069265, 0xd, {"SCTLR", "SCTLR", "INV_CACHES", "TLBIALL"}},
    {"mmu_v4 on ARM11", 0x4117b363, 0xd, {"SCTLR", "SCTLR", "INV_CACHES", "TLBIALL"}},
    {"mpu_v4", 0x41059461, 0xd, {"SCTLR", "SCTLR", "DSB", "INV_DCACHE", "ICIALLU"}},
    {"mpu_v3", 0x41807400, 0xd, {"SCTLR", "SCTLR", "INV_UNIFIED"}},
    {"mmu_v7", 0x414fc0f0, 0x5, {"SCTLR", "SCTLR", "TLBIALL", "BPIALL", "DSB", "ISB"}},
};

// From 0x00c5507f, clearing 0xd leaves 0x00c55072 and clearing 0x5 leaves 0x00c5507a. Bit 12, the
// instruction cache, stays set in both, and the v7 routine also leaves bit 3 alone.
TEST_F(CpuTest, OffRoutinesKeepTheInstructionCache) {
  for (const OffCase& c : kOff) {
    SCOPED_TRACE(c.what);
    use(CoreIds{c.midr, 0, 0, 0, 0x00111142, 0});
    uint32_t before = 0x00c5507f;  // MMU, caches, write buffer, CP15BEN, I on
    cpu_.sctlr = before;
    call(addr(caches_off));
    EXPECT_EQ(cpu_.names_after_midr(), c.ops);
    EXPECT_EQ(cpu_.sctlr, before & ~c.cleared);
  }
}

}  // namespace
