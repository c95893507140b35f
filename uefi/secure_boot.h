// Secure-boot state as the firmware's variables tell it.
#pragma once

#include <stdint.h>

#include "uefi/efi/types.h"

namespace efi {
constexpr EFI_GUID EFI_GLOBAL_VARIABLE = {0x8be4df61, 0x93ca, 0x11d2, {0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c}};
constexpr EFI_GUID MOK_VENDOR_GUID = {0x605dab50, 0xe046, 0x4300, {0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23}};
}  // namespace efi

enum secure_boot_state : uint32_t {
  secure_boot_undetermined = 1,
  secure_boot_disabled = 2,
  secure_boot_enabled = 3,
};

secure_boot_state query_secure_boot_state();
