// EFI_LOAD_FILE2_PROTOCOL: a provider that hands out one file (here: the
// initial RAM disk) on a device path of its own.
#pragma once

#include "uefi/efi/types.h"

namespace efi {

constexpr EFI_GUID EFI_LOAD_FILE2_PROTOCOL_GUID = {
    0x4006c0c1, 0xfcb3, 0x403e, {0x99, 0x6d, 0x4a, 0x6c, 0x87, 0x24, 0xe0, 0x6d}};

struct EFI_LOAD_FILE2_PROTOCOL {
  EFI_STATUS (*LoadFile)(EFI_LOAD_FILE2_PROTOCOL* This, EFI_DEVICE_PATH_PROTOCOL* FilePath, BOOLEAN BootPolicy,
                         UINTN* BufferSize, void* Buffer);
};

}  // namespace efi
