// Files named on the command line: not built yet; no option names a file.
#include "uefi/stub.h"

efi::EFI_STATUS load_files_from_option(efi::EFI_LOADED_IMAGE_PROTOCOL*, const efi::CHAR16*, uint32_t, uint32_t,
                                       uint32_t, uint32_t* out_address, uint32_t* out_size) {
  *out_address = 0;
  *out_size = 0;
  return efi::EFI_NOT_READY;
}
