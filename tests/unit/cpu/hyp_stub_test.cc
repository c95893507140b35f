// hyp_stub_install as assembled, under the fake coprocessor. The tests run
// in user mode, so a copy of the install has its mode read replaced by the
// HYP mode value; everything after it runs unchanged. Register values are
// all-ones where QEMU's reset values would hide a wrong mask.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <string>
#include <vector>

#include "boot/cpu/cp15.h"
#include "cpu_fixture.h"

extern "C" char hyp_stub_install[], hyp_stub_vectors[];

namespace {

using Names = std::vector<std::string>;

constexpr uint32_t kMrsR12Cpsr = 0xe10fc000;
constexpr uint32_t kMovR12Hyp = 0xe3a0c01a;  // mov r12, #0x1a

// A copy of the install up to the vectors that believes it runs in HYP.
class HypInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    size_t size = size_t(hyp_stub_vectors - hyp_stub_install);
    void* p = mmap(nullptr, 0x1000, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    copy_ = static_cast<uint32_t*>(p);
    memcpy(copy_, hyp_stub_install, size);
    ASSERT_EQ(copy_[0], kMrsR12Cpsr) << "the install no longer starts with its mode read";
    copy_[0] = kMovR12Hyp;
    __builtin___clear_cache(reinterpret_cast<char*>(copy_), reinterpret_cast<char*>(copy_) + size);
  }
  void TearDown() override { munmap(copy_, 0x1000); }

  // A Cortex-A15 whose writable bits all read as set.
  void use_core(uint32_t id_pfr1) {
    cpu_ = FakeCpu{};
    cpu_.midr = kCortexA15.midr;
    cpu_.id_isar4 = kCortexA15.id_isar4;
    cpu_.mpidr = 0x80000f01;
    cpu_.sctlr = ~uint32_t(SCTLR_CP15BEN);
    cpu_.hdcr = 0xffffffff;
    cpu_.id_pfr1 = id_pfr1;
    cpu_.icc_hsre = 0xf0;
    cpu_.conditional_ok = true;
  }

  void install() {
    cpu_.ops.clear();
    fake_cp15_use(&cpu_);
    uint32_t lost = cpu_call(uint32_t(uintptr_t(copy_)), 0x11, 0x22, 0x44);
    EXPECT_EQ(lost, 0u) << "start-up registers lost (1 r4, 2 r7, 4 r8, 8 sp)";
    EXPECT_TRUE(cpu_.faults.empty()) << cpu_.faults.front();
    // r0-r3 hold the boot loader's values across the install.
    for (const Cp15Op& op : cpu_.ops) {
      EXPECT_EQ(op.regs[0], 0x11u) << op.name;
      EXPECT_EQ(op.regs[1], 0x22u) << op.name;
      EXPECT_EQ(op.regs[2], 0x22u) << op.name;
      EXPECT_EQ(op.regs[3], 0x44u) << op.name;
    }
  }

  Names names() const {
    Names out;
    for (const Cp15Op& op : cpu_.ops) out.push_back(op.read ? op.name + " read" : op.name);
    return out;
  }
  uint32_t written(const std::string& name) const {
    for (const Cp15Op& op : cpu_.ops)
      if (op.name == name && !op.read) return op.value;
    ADD_FAILURE() << name << " not written";
    return 0xdeadbeef;
  }

  uint32_t* copy_ = nullptr;
  FakeCpu cpu_;
};

const Names kCommon = {"HVBAR",       "HCR",          "HCPTR",      "HSTR",         "HSCTLR",
                       "HDCR read",   "HDCR",         "SCTLR read", "SCTLR",        "MIDR read",
                       "VPIDR",       "MPIDR read",   "VMPIDR",     "ID_PFR1 read"};

TEST_F(HypInstall, CleanConfigurationFromAllOnes) {
  use_core(0x0fffffff);  // every field but the GIC system-register interface
  install();
  Names want = kCommon;
  want.push_back("ISB_INSN");
  EXPECT_EQ(names(), want) << "no GIC system registers without the interface";

  uint32_t vectors = uint32_t(uintptr_t(copy_)) + uint32_t(hyp_stub_vectors - hyp_stub_install);
  EXPECT_EQ(written("HVBAR"), vectors);
  for (const char* reg : {"HCR", "HCPTR", "HSTR", "HSCTLR"}) EXPECT_EQ(written(reg), 0u) << reg;
  EXPECT_EQ(written("HDCR"), 0x1fu) << "HDCR keeps bits 4 to 0 only";
  // CP15BEN set; ITD, SED, WXN and UWXN cleared; the rest kept.
  EXPECT_EQ(written("SCTLR"), 0xffe7fe7fu);
  EXPECT_EQ(written("VPIDR"), cpu_.midr);
  EXPECT_EQ(written("VMPIDR"), cpu_.mpidr);
}

TEST_F(HypInstall, GicSystemRegisterInterface) {
  struct Case {
    const char* what;
    uint32_t fixed_clear;  // ICC_HSRE bits that read as 0 after the write
    bool ich_hcr;
  } cases[] = {
      {"SRE sticks: the virtual interface is turned off", 0, true},
      {"SRE reads back 0: ICH_HCR is left alone", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    use_core(0x10000000);
    cpu_.icc_hsre_fixed_clear = c.fixed_clear;
    install();
    Names want = kCommon;
    for (const char* n : {"ICC_HSRE read", "ICC_HSRE", "ISB_INSN", "ICC_HSRE read"}) want.push_back(n);
    if (c.ich_hcr) want.push_back("ICH_HCR");
    want.push_back("ISB_INSN");
    EXPECT_EQ(names(), want);
    EXPECT_EQ(written("ICC_HSRE"), 0xf9u) << "SRE and Enable set, the rest kept";
    if (c.ich_hcr) EXPECT_EQ(written("ICH_HCR"), 0u);
  }
}

TEST(HypInstallOutsideHyp, ReturnsAtOnce) {
  FakeCpu cpu;
  cpu.id_isar4 = kCortexA15.id_isar4;
  fake_cp15_use(&cpu);
  EXPECT_EQ(cpu_call(uint32_t(uintptr_t(hyp_stub_install)), 0x11, 0x22, 0x44), 0u);
  EXPECT_TRUE(cpu.ops.empty()) << cpu.ops.front().name;
}

}  // namespace
