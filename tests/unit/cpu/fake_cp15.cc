#include "fake_cp15.h"

#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "boot/cpu/cp15.h"

namespace {

// A signal handler takes no argument of its own, so the current processor is reached through this
// pointer. It is not owned and must stay valid while the code under test runs.
FakeCpu* g_cpu = nullptr;
constexpr uint32_t kIsbInsn = 0xf57ff06f;

uint32_t key(unsigned crn, unsigned crm, unsigned opc2, unsigned opc1 = 0) {
  return opc1 << 12 | crn << 8 | crm << 4 | opc2;
}

const char* op_name(bool read, unsigned opc1, unsigned crn, unsigned crm, unsigned opc2) {
  struct Name {
    bool read;
    uint32_t k;
    const char* name;
  };
  static const Name names[] = {
      {true, key(0, 0, 0), "MIDR"},          {true, key(0, 0, 1), "CTR"},
      {true, key(0, 1, 4), "ID_MMFR0"},      {true, key(0, 1, 5), "ID_MMFR1"},
      {true, key(0, 2, 4), "ID_ISAR4"},      {true, key(1, 0, 0), "SCTLR"},
      {false, key(1, 0, 0), "SCTLR"},        {true, key(2, 0, 2), "TTBCR"},
      {false, key(2, 0, 2), "TTBCR"},        {false, key(2, 0, 0), "TTBR0"},
      {false, key(2, 0, 1), "MPU_ICACHEABLE"}, {false, key(3, 0, 0), "DACR"},
      {false, key(5, 0, 0), "MPU_DAP"},      {false, key(5, 0, 1), "MPU_IAP"},
      {false, key(6, 7, 0), "MPU_DREGION7"}, {false, key(6, 7, 1), "MPU_IREGION7"},
      {false, key(7, 0, 0), "INV_UNIFIED"},  {false, key(7, 5, 0), "ICIALLU"},
      {false, key(7, 5, 4), "ISB"},          {false, key(7, 5, 6), "BPIALL"},
      {false, key(7, 6, 0), "INV_DCACHE"},   {false, key(7, 7, 0), "INV_CACHES"},
      {false, key(7, 10, 4), "DSB"},         {false, key(7, 14, 0), "CLEAN_INV_DCACHE"},
      {false, key(7, 14, 1), "DCCIMVAC"},    {false, key(7, 14, 2), "CLEAN_INV_INDEX"},
      {true, key(7, 14, 3), "TEST_CLEAN_INV"}, {false, key(7, 15, 0), "CLEAN_INV_UNIFIED"},
      {false, key(8, 7, 0), "TLBIALL"},
      // What the hypervisor stub's install touches.
      {true, key(0, 0, 5), "MPIDR"},         {true, key(0, 1, 1), "ID_PFR1"},
      {false, key(12, 0, 0, 4), "HVBAR"},    {false, key(1, 1, 0, 4), "HCR"},
      {false, key(1, 1, 2, 4), "HCPTR"},     {false, key(1, 1, 3, 4), "HSTR"},
      {false, key(1, 0, 0, 4), "HSCTLR"},    {true, key(1, 1, 1, 4), "HDCR"},
      {false, key(1, 1, 1, 4), "HDCR"},      {false, key(0, 0, 0, 4), "VPIDR"},
      {false, key(0, 0, 5, 4), "VMPIDR"},    {true, key(12, 9, 5, 4), "ICC_HSRE"},
      {false, key(12, 9, 5, 4), "ICC_HSRE"}, {false, key(12, 11, 0, 4), "ICH_HCR"},
  };
  for (const Name& n : names)
    if (n.read == read && n.k == key(crn, crm, opc2, opc1)) return n.name;
  return "?";
}

void on_sigill(int, siginfo_t*, void* ucv) {
  auto* uc = static_cast<ucontext_t*>(ucv);
  unsigned long* r = &uc->uc_mcontext.arm_r0;  // r0..r15 are consecutive
  uint32_t pc = uint32_t(uc->uc_mcontext.arm_pc);
  uint32_t insn = *reinterpret_cast<uint32_t*>(pc);
  FakeCpu& cpu = *g_cpu;
  Cp15Op op{};
  op.pc = pc;
  for (int i = 0; i < 13; i++) op.regs[i] = uint32_t(r[i]);

  if (insn == kIsbInsn) {
    op.name = "ISB_INSN";
    if (!cpu.has_barrier_insns()) cpu.faults.push_back("ISB instruction on a core without it");
  } else if ((insn & 0x0f000010) == 0x0e000010 && ((insn >> 8) & 0xf) == 15) {
    if ((insn >> 28) != 0xe && !cpu.conditional_ok) cpu.faults.push_back("conditional CP15 access");
    op.read = insn & (1u << 20);
    unsigned opc1 = (insn >> 21) & 7, crn = (insn >> 16) & 0xf, rt = (insn >> 12) & 0xf;
    unsigned opc2 = (insn >> 5) & 7, crm = insn & 0xf;
    op.name = op_name(op.read, opc1, crn, crm, opc2);
    if (op.name == "?") cpu.faults.push_back("unknown CP15 operation");
    if (op.read) {
      uint32_t v = 0;
      if (op.name == "MIDR") v = cpu.midr;
      else if (op.name == "CTR") v = cpu.ctr;
      else if (op.name == "ID_MMFR0") v = cpu.id_mmfr0;
      else if (op.name == "ID_MMFR1") v = cpu.id_mmfr1;
      else if (op.name == "ID_ISAR4") v = cpu.id_isar4;
      else if (op.name == "SCTLR") v = cpu.sctlr;
      else if (op.name == "TTBCR") v = cpu.ttbcr;
      else if (op.name == "MPIDR") v = cpu.mpidr;
      else if (op.name == "ID_PFR1") v = cpu.id_pfr1;
      else if (op.name == "HDCR") v = cpu.hdcr;
      else if (op.name == "ICC_HSRE") v = cpu.icc_hsre;
      else if (op.name == "TEST_CLEAN_INV") v = cpu.dirty_rounds-- > 0 ? 0 : 0x40000000;
      op.value = v;
      if (rt == 15)
        uc->uc_mcontext.arm_cpsr = (uc->uc_mcontext.arm_cpsr & 0x0fffffff) | (v & 0xf0000000);
      else
        r[rt] = v;
    } else {
      op.value = uint32_t(r[rt]);
      if (op.name == "SCTLR") cpu.sctlr = op.value;
      else if (op.name == "TTBR0") cpu.ttbr0 = op.value;
      else if (op.name == "TTBCR") cpu.ttbcr = op.value;
      else if (op.name == "DACR") cpu.dacr = op.value;
      else if (op.name == "ICC_HSRE") cpu.icc_hsre = op.value & ~cpu.icc_hsre_fixed_clear;
      // On ARMv7 the CP15 barriers are undefined until CP15BEN is set.
      if ((op.name == "DSB" || op.name == "ISB") && cpu.has_barrier_insns() &&
          !(cpu.sctlr & SCTLR_CP15BEN))
        cpu.faults.push_back("CP15 barrier with CP15BEN clear");
    }
  } else {
    fprintf(stderr, "unexpected SIGILL at %#x: %08x\n", pc, insn);
    abort();
  }
  cpu.ops.push_back(op);
  uc->uc_mcontext.arm_pc = pc + 4;
}

}  // namespace

void fake_cp15_use(FakeCpu* cpu) {
  static bool installed = false;
  // The handler is installed once per process; later calls only switch the processor it serves.
  if (!installed) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = on_sigill;
    // SA_SIGINFO passes the saved context to the handler, which it needs to read and change the
    // registers.
    sa.sa_flags = SA_SIGINFO;
    sigaction(SIGILL, &sa, nullptr);
    installed = true;
  }
  g_cpu = cpu;
}

std::vector<std::string> FakeCpu::names_after_midr() const {
  std::vector<std::string> out;
  bool seen = false;
  for (const Cp15Op& op : ops) {
    // The test comes before the flag is set, so the first MIDR read is left out. Without one the
    // result is empty.
    if (seen) out.push_back(op.name);
    if (op.name == "MIDR") seen = true;
  }
  return out;
}

std::vector<Cp15Op> FakeCpu::ops_named(const std::string& name) const {
  std::vector<Cp15Op> out;
  for (const Cp15Op& op : ops)
    if (op.name == name) out.push_back(op);
  return out;
}

// Finds the closest symbol at or below pc, so an address in the middle of a routine still gives
// its name. base is where the code block starts.
std::string routine_at(uint32_t pc, uint32_t base) {
  struct Sym {
    const char* name;
    const char* addr;
  };
  const Sym syms[] = {
      {"build_section_page_table", build_section_page_table},
      {"mmu_enable_tail", mmu_enable_tail},
      {"mmu_v4_caches_on", mmu_v4_caches_on},
      {"mmu_v6_caches_on", mmu_v6_caches_on},
      {"mmu_fa_caches_on", mmu_fa_caches_on},
      {"mmu_v7_caches_on", mmu_v7_caches_on},
      {"mpu_v4_caches_on", mpu_v4_caches_on},
      {"mpu_v3_caches_on", mpu_v3_caches_on},
      {"caches_on", caches_on},
      {"caches_off", caches_off},
      {"caches_clean", caches_clean},
      {"cpu_table_dispatch", cpu_table_dispatch},
      {"cpu_cache_ops_table", reinterpret_cast<const char*>(cpu_cache_ops_table)},
      {"mpu_v4_caches_off", mpu_v4_caches_off},
      {"mpu_v3_caches_off", mpu_v3_caches_off},
      {"mmu_v4_caches_off", mmu_v4_caches_off},
      {"mmu_v7_caches_off", mmu_v7_caches_off},
      {"mpu_v4_caches_clean", mpu_v4_caches_clean},
      {"fa_caches_clean", fa_caches_clean},
      {"v6_caches_clean", v6_caches_clean},
      {"v7_caches_clean", v7_caches_clean},
      {"v5_caches_clean_loop", v5_caches_clean_loop},
      {"v4_caches_clean_by_reading", v4_caches_clean_by_reading},
      {"v3_caches_clean", v3_caches_clean},
  };
  uint32_t off = pc - base;
  const char* best = "?";
  uint32_t best_off = 0;
  for (const Sym& s : syms) {
    uint32_t so = uint32_t(s.addr - cpu_code_start);
    // With >= the later of two symbols at the same offset wins, and the list need not be sorted.
    if (so <= off && so >= best_off) {
      best = s.name;
      best_off = so;
    }
  }
  return best;
}

uint32_t copy_code_to(uint32_t addr) {
  size_t size = size_t(cpu_code_end - cpu_code_start);
  // Rounds up to whole pages: 0x1234 bytes take 0x2000.
  size_t map = (size + 0xfff) & ~size_t(0xfff);
  void* p = mmap(reinterpret_cast<void*>(addr), map, PROT_READ | PROT_WRITE | PROT_EXEC,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  // Kernels that do not know MAP_FIXED_NOREPLACE treat the address as a hint and may map
  // elsewhere, so the result is compared too. 0 tells the caller that the place is not available.
  if (p == MAP_FAILED || p != reinterpret_cast<void*>(addr)) return 0;
  memcpy(p, cpu_code_start, size);
  // The copy was written as data, and without this the processor could fetch stale instructions
  // from its address.
  __builtin___clear_cache(static_cast<char*>(p), static_cast<char*>(p) + size);
  return addr;
}
