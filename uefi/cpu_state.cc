// The first and the last step of the UEFI road: the processor state for the
// kernel, and the refusal of cores without the long-descriptor (LPAE)
// translation format that the kernel is built for.
#include "uefi/cpu_state.h"

#include "uefi/cpu_regs.h"
#include "uefi/efi/guids.h"
#include "uefi/stub.h"

namespace {

cpu_state_record* cpu_state = nullptr;

// ID_MMFR0 bits 3:0, the VMSA support field: 5 and up means VMSAv7 with
// the long-descriptor format; 8-15 are reserved values (negative as signed).
constexpr int32_t kVmsaWithLpae = 5;

bool in_hyp_mode(uint32_t cpsr) { return (cpsr & kCpsrModeMask) == kCpsrModeHyp; }

uint32_t control_register_for(uint32_t cpsr) { return in_hyp_mode(cpsr) ? read_hsctlr() : read_sctlr(); }

int32_t vmsa_support(uint32_t id_mmfr0) {
  const int32_t field = static_cast<int32_t>(id_mmfr0 & 0xf);
  return field >= 8 ? field - 16 : field;
}

}  // namespace

cpu_state_record* installed_cpu_state() { return cpu_state; }

efi::EFI_STATUS record_cpu_state_and_check_lpae() {
  efi::EFI_BOOT_SERVICES* bs = system_table->BootServices;
  const uint32_t cpsr = read_cpsr();
  const uint32_t control = control_register_for(cpsr);
  stub_log(STUB_LOG_INFO "Entering in %s mode with MMU %sabled\n", in_hyp_mode(cpsr) ? "HYP" : "SVC",
           (control & kSctlrMmuEnable) ? "en" : "dis");

  efi::EFI_STATUS status = bs->AllocatePool(efi::EfiLoaderData, sizeof(cpu_state_record),
                                            reinterpret_cast<void**>(&cpu_state));
  if (efi::is_error(status)) {
    cpu_state = nullptr;
    stub_log(STUB_LOG_ERR "ERROR: allocate_pool() failed\n");
    return status;
  }
  cpu_state->entry_cpsr = cpsr;
  cpu_state->entry_sctlr = control;

  status = bs->InstallConfigurationTable(&efi::ORVEK_CPU_STATE_CONFIG_GUID, cpu_state);
  if (efi::is_error(status)) {
    stub_log(STUB_LOG_ERR "ERROR: install_configuration_table() failed\n");
    bs->FreePool(cpu_state);
    cpu_state = nullptr;
    return status;
  }

  if (vmsa_support(read_id_mmfr0()) >= kVmsaWithLpae) return efi::EFI_SUCCESS;

  stub_log(STUB_LOG_ERR "ERROR: This LPAE kernel is not supported by your CPU\n");
  bs->InstallConfigurationTable(&efi::ORVEK_CPU_STATE_CONFIG_GUID, nullptr);
  bs->FreePool(cpu_state);
  cpu_state = nullptr;
  return efi::EFI_UNSUPPORTED;
}

void record_exit_cpu_state() {
  const uint32_t cpsr = read_cpsr();
  cpu_state->exit_cpsr = cpsr;
  cpu_state->exit_sctlr = control_register_for(cpsr);
}
