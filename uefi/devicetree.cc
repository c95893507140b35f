// Devicetree and hand-over: not built yet, so the firmware regains control.
#include "uefi/stub.h"

efi::EFI_STATUS hand_over_with_dtb(efi::EFI_HANDLE, efi::EFI_LOADED_IMAGE_PROTOCOL*, uint32_t, const char*) {
  return efi::EFI_UNSUPPORTED;
}
