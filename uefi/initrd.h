// The initial RAM disk as left for the kernel: the record installed as a
// configuration table under ORVEK_EFI_INITRD_MEDIA_GUID, the same GUID that
// names the vendor media device path of the firmware's provider.
#pragma once

#include <stdint.h>

#include "uefi/efi/types.h"

constexpr efi::EFI_GUID ORVEK_EFI_INITRD_MEDIA_GUID = {
    0x5568e427, 0x68fc, 0x4f3d, {0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68}};

struct initrd_record {
  uint32_t base;
  uint32_t size;
};
static_assert(sizeof(initrd_record) == 8);
