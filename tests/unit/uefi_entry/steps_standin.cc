/*
 * The boot-sequence steps here append their names to the shared steps.order and save the arguments
 * a test checks, and several return a result the test chose beforehand. Nothing is cleared between
 * calls, so standin::reset() has to run before the entry does, and the checks come after it.
 */
#include "steps_standin.h"

namespace standin {
Steps steps;
}
using standin::steps;

display_info_record* new_display_info_table() {
  steps.order.push_back("new_display_info_table");
  return steps.no_display_record ? nullptr : &steps.record;
}

efi::EFI_STATUS select_and_record_gop_mode(display_info_record*, const efi::EFI_GUID*, uint32_t buffer_size) {
  steps.order.push_back("select_and_record_gop_mode");
  steps.gop_size = buffer_size;
  return steps.gop_status;
}

void drop_display_info_table(display_info_record* record) {
  steps.order.push_back("drop_display_info_table");
  steps.dropped.push_back(record);
}

void save_tpm_event_log() { steps.order.push_back("save_tpm_event_log"); }

efi::EFI_STATUS fetch_initrd(efi::EFI_LOADED_IMAGE_PROTOCOL*, uint32_t soft_limit, uint32_t hard_limit,
                             initrd_record** out) {
  steps.order.push_back("fetch_initrd");
  steps.initrd_soft = soft_limit;
  steps.initrd_hard = hard_limit;
  steps.initrd_out_null = out == nullptr;
  return efi::EFI_DEVICE_ERROR;  // not looked at
}

efi::EFI_STATUS install_random_seed_table() {
  steps.order.push_back("install_random_seed_table");
  return efi::EFI_DEVICE_ERROR;  // not looked at
}

efi::EFI_STATUS hand_over_with_dtb(efi::EFI_HANDLE, efi::EFI_LOADED_IMAGE_PROTOCOL*, uint32_t image_addr,
                                   const char* cmdline) {
  steps.order.push_back("hand_over_with_dtb");
  steps.image_addr = image_addr;
  steps.cmdline = cmdline;
  steps.novamap = opt_novamap;
  // Runs inside this step, after its name and arguments are recorded, so steps.order is already
  // complete up to here. If the entry returns, handover_status is still what the caller gets.
  if (steps.enter_kernel) uefi_handover_entry(image_addr, 0x81000000, 0x2000);
  return steps.handover_status;
}
