// The processor-state record and the LPAE check.
#include "fake/cpu_regs.h"
#include "test_support.h"
#include "uefi/cpu_state.h"
#include "uefi/efi/guids.h"

namespace {

using CpuState = StubTest;

// One call both prints the entry mode with the MMU state and installs a record of them. The low
// five bits of the CPSR pick the mode, and the mode picks the control register: 0x1a (HYP) takes
// HSCTLR, while 0x13 and 0x1f take SCTLR. Bit 0 of the chosen register is the MMU state, so
// 0x30c50838 reads as disabled and 0x30c5183d as enabled.
TEST_F(CpuState, RecordsModeAndControlRegister) {
  struct Case {
    uint32_t cpsr, sctlr, hsctlr;
    const char* line;
    uint32_t recorded;
  };
  // In every row the two control registers disagree on bit 0, so reading the wrong one would
  // change both the printed line and the recorded word.
  const Case cases[] = {
      {0x600001d3, 0x00c5187d, 0, "Entering in SVC mode with MMU enabled", 0x00c5187d},
      {0x600001da, 0x00c5187d, 0x30c50838, "Entering in HYP mode with MMU disabled", 0x30c50838},
      {0x600001da, 0x00c50078, 0x30c5183d, "Entering in HYP mode with MMU enabled", 0x30c5183d},
      {0x000001df, 0x00c50078, 0x30c5183d, "Entering in SVC mode with MMU disabled", 0x00c50078},  // SYS
  };
  for (const Case& c : cases) {
    fw.clear_conout();
    fake::cpu.cpsr = c.cpsr;
    fake::cpu.sctlr = c.sctlr;
    fake::cpu.hsctlr = c.hsctlr;
    ASSERT_EQ(record_cpu_state_and_check_lpae(), efi::EFI_SUCCESS);
    EXPECT_EQ(fw.conout_utf8(), std::string("EFI stub: ") + c.line + "\r\n");
    auto* rec = static_cast<cpu_state_record*>(fw.config_table(efi::ORVEK_CPU_STATE_CONFIG_GUID));
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec, installed_cpu_state());
    EXPECT_EQ(rec->entry_cpsr, c.cpsr);
    EXPECT_EQ(rec->entry_sctlr, c.recorded);
    EXPECT_EQ(fw.pool_block(rec)->memory_type, efi::EfiLoaderData);
    EXPECT_EQ(fw.pool_block(rec)->size, 16u);
  }

  // The exit half only: the entry words stay.
  auto* rec = installed_cpu_state();
  const uint32_t entry_cpsr = rec->entry_cpsr, entry_sctlr = rec->entry_sctlr;
  // The last case entered in SYS mode and this exit is in HYP mode, so exit_sctlr has to follow
  // the mode at the exit and take HSCTLR.
  fake::cpu.cpsr = 0x600001da;
  fake::cpu.hsctlr = 0x1234;
  record_exit_cpu_state();
  EXPECT_EQ(rec->entry_cpsr, entry_cpsr);
  EXPECT_EQ(rec->entry_sctlr, entry_sctlr);
  EXPECT_EQ(rec->exit_cpsr, 0x600001dau);
  EXPECT_EQ(rec->exit_sctlr, 0x1234u);
  // Four is one allocation for each pass of the loop above.
  EXPECT_EQ(fw.count("AllocatePool"), 4);  // no firmware call at the exit
}

// The field is the low four bits of ID_MMFR0 and is checked as a range: 8 to 15 are refused just
// like 0 to 4.
TEST_F(CpuState, LpaeCheckOnTheVmsaField) {
  for (uint32_t field = 0; field < 16; ++field) {
    fw.clear_conout();
    fake::cpu.id_mmfr0 = 0x10201100 | field;
    const bool passes = field >= 5 && field <= 7;
    EXPECT_EQ(record_cpu_state_and_check_lpae(), passes ? efi::EFI_SUCCESS : efi::EFI_UNSUPPORTED) << field;
    if (passes) {
      EXPECT_NE(fw.config_table(efi::ORVEK_CPU_STATE_CONFIG_GUID), nullptr);
      // Fields 5, 6 and 7 each leave a table and a block behind, but field 8 expects neither, so
      // both are undone here. A null pointer removes the entry, and that comes first so the table
      // list does not point at freed memory.
      fw.bs()->InstallConfigurationTable(&efi::ORVEK_CPU_STATE_CONFIG_GUID, nullptr);
      fw.bs()->FreePool(installed_cpu_state());
      continue;
    }
    EXPECT_EQ(fw.conout_utf8(), "EFI stub: Entering in SVC mode with MMU enabled\r\n"
                                "EFI stub: ERROR: This LPAE kernel is not supported by your CPU\r\n");
    EXPECT_EQ(fw.config_table(efi::ORVEK_CPU_STATE_CONFIG_GUID), nullptr);
    EXPECT_TRUE(fw.pool_blocks().empty());
  }
}

TEST_F(CpuState, FirmwareFailures) {
  fw.fail_nth("AllocatePool", 1, efi::EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(record_cpu_state_and_check_lpae(), efi::EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(fw.conout_utf8(), "EFI stub: Entering in SVC mode with MMU enabled\r\n"
                              "EFI stub: ERROR: allocate_pool() failed\r\n");

  fw.clear_conout();
  // Still call number 1: the attempt above stopped at the allocation and did not get as far as
  // installing a table.
  fw.fail_nth("InstallConfigurationTable", 1, efi::EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(record_cpu_state_and_check_lpae(), efi::EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(fw.conout_utf8(), "EFI stub: Entering in SVC mode with MMU enabled\r\n"
                              "EFI stub: ERROR: install_configuration_table() failed\r\n");
  EXPECT_TRUE(fw.pool_blocks().empty());
  EXPECT_EQ(fw.st()->NumberOfTableEntries, 0u);
}

}  // namespace
