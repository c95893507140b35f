// A fake system-control coprocessor for running the real cache routines
// under qemu-arm: every CP15 access (and the ISB instruction) raises SIGILL
// in user mode on the arm946 model, and the handler plays the coprocessor,
// logging each operation with the registers at that point.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct Cp15Op {
  std::string name;  // "SCTLR", "DSB", "DCCIMVAC", "ISB_INSN", ...
  bool read;
  uint32_t value;    // written value, or the value handed back
  uint32_t pc;
  uint32_t regs[13];  // r0-r12 at the operation
};

struct FakeCpu {
  uint32_t midr = 0;
  uint32_t ctr = 0;
  uint32_t id_mmfr0 = 0;
  uint32_t id_mmfr1 = 0;
  uint32_t id_isar4 = 0;
  uint32_t sctlr = 0;
  uint32_t ttbcr = 0;
  uint32_t ttbr0 = 0;
  uint32_t dacr = 0;
  int dirty_rounds = 0;  // test-clean reads before the cache reports clean
  // Hypervisor registers, for the stub's install.
  uint32_t mpidr = 0;
  uint32_t id_pfr1 = 0;
  uint32_t hdcr = 0;
  uint32_t icc_hsre = 0;
  uint32_t icc_hsre_fixed_clear = 0;  // bits that stay 0 whatever is written
  bool conditional_ok = false;        // ARMv7-only code may use conditional CP15 accesses
  std::vector<Cp15Op> ops;
  std::vector<std::string> faults;  // things real hardware would trap on

  bool has_barrier_insns() const { return (id_isar4 & 0xf0000) != 0; }
  // Names of the operations after the dispatch's MIDR read.
  std::vector<std::string> names_after_midr() const;
  std::vector<Cp15Op> ops_named(const std::string& name) const;
};

// Installs the SIGILL handler once and makes `cpu` the coprocessor.
void fake_cp15_use(FakeCpu* cpu);

extern "C" {
// The routines under test (boot/cpu/cpu_table.S).
extern char cpu_code_start[], cpu_code_end[];
extern char caches_on[], caches_off[], caches_clean[], cpu_table_dispatch[];
extern uint32_t cpu_cache_ops_table[];
extern char build_section_page_table[], mmu_enable_tail[];
extern char mmu_v4_caches_on[], mmu_v6_caches_on[], mmu_fa_caches_on[], mmu_v7_caches_on[];
extern char mpu_v4_caches_on[], mpu_v3_caches_on[];
extern char mpu_v4_caches_off[], mpu_v3_caches_off[], mmu_v4_caches_off[], mmu_v7_caches_off[];
extern char mpu_v4_caches_clean[], fa_caches_clean[], v6_caches_clean[], v7_caches_clean[];
extern char v5_caches_clean_loop[], v4_caches_clean_by_reading[], v3_caches_clean[];
// tests/unit/cpu/cpu_call.S
uint32_t cpu_call(uint32_t entry, uint32_t r0, uint32_t r1, uint32_t r4);
}

// The routine (by symbol) that holds address `pc` of the code at `base`
// (a copy of the code, or cpu_code_start itself).
std::string routine_at(uint32_t pc, uint32_t base);

// Copies the cache code to `addr` (page-aligned, mapped here) and returns
// the address there of `symbol` from the original.
uint32_t copy_code_to(uint32_t addr);
inline uint32_t in_copy(uint32_t copy, const char* symbol) {
  return copy + uint32_t(symbol - cpu_code_start);
}
