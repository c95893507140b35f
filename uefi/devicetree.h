// The devicetree the kernel receives on the UEFI road.
#pragma once

#include <stdint.h>

#include "uefi/efi/types.h"

namespace efi {
constexpr EFI_GUID EFI_DTB_TABLE_GUID = {0xb1b621d5, 0xf19c, 0x41a5, {0x83, 0x0b, 0xd9, 0x15, 0x2c, 0x69, 0xaa, 0xe0}};
}  // namespace efi

// The firmware's devicetree table when its header is valid (its totalsize
// stored through size), else null with size untouched.
void* find_firmware_dtb(uint32_t* size);
