// Initial RAM disk: not built yet; the boot goes on without one.
#include "uefi/stub.h"

efi::EFI_STATUS fetch_initrd(efi::EFI_LOADED_IMAGE_PROTOCOL*, uint32_t, uint32_t, initrd_record**) {
  return efi::EFI_SUCCESS;
}
