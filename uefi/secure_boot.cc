// Secure-boot state: only a firmware that says plainly that secure boot is
// off (or is in setup mode, or a shim has turned verification off for this
// boot) counts as "disabled"; anything unclear counts as on.
#include "uefi/secure_boot.h"

#include "uefi/stub.h"

namespace {

efi::EFI_STATUS read_byte_variable(const efi::CHAR16* name, const efi::EFI_GUID& vendor, uint32_t* attributes,
                                   uint8_t* value) {
  efi::UINTN size = 1;
  return system_table->RuntimeServices->GetVariable(name, &vendor, attributes, &size, value);
}

}  // namespace

secure_boot_state query_secure_boot_state() {
  uint8_t secure_boot = 0;
  efi::EFI_STATUS status = read_byte_variable(u"SecureBoot", efi::EFI_GLOBAL_VARIABLE, nullptr, &secure_boot);
  if (status == efi::EFI_NOT_FOUND) return secure_boot_disabled;
  if (status != efi::EFI_SUCCESS) {
    stub_log(STUB_LOG_ERR "ERROR: Could not determine UEFI Secure Boot status.\n");
    return secure_boot_undetermined;
  }

  // A failed read leaves the byte at 0, which does not mean setup mode.
  uint8_t setup_mode = 0;
  read_byte_variable(u"SetupMode", efi::EFI_GLOBAL_VARIABLE, nullptr, &setup_mode);
  if (secure_boot == 0 || setup_mode == 1) return secure_boot_disabled;

  // A shim marks "verification off" with a volatile MokSBStateRT of 1; a
  // non-volatile one could have been planted from the OS and is not trusted.
  uint8_t mok_state = 0;
  uint32_t attributes = 0;
  status = read_byte_variable(u"MokSBStateRT", efi::MOK_VENDOR_GUID, &attributes, &mok_state);
  if (status == efi::EFI_SUCCESS && (attributes & efi::EFI_VARIABLE_NON_VOLATILE) == 0 && mok_state == 1)
    return secure_boot_disabled;

  stub_log(STUB_LOG_INFO "UEFI Secure Boot is enabled.\n");
  return secure_boot_enabled;
}
