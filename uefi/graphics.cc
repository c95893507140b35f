// Graphics mode and display information: not built yet; the boot goes on
// without a display record.
#include "uefi/stub.h"

display_info_record* new_display_info_table() { return nullptr; }

efi::EFI_STATUS select_and_record_gop_mode(display_info_record*, const efi::EFI_GUID*, uint32_t) {
  return efi::EFI_UNSUPPORTED;
}

void drop_display_info_table(display_info_record*) {}
