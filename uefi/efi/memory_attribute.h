// EFI_MEMORY_ATTRIBUTE_PROTOCOL: per-range access permissions.
#pragma once

#include "uefi/efi/types.h"

namespace efi {

// Queries and changes access permissions on a physical address range, with one call that adds
// attribute bits and another that removes them.
constexpr EFI_GUID EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID = {
    0xf4560cf6, 0x40ec, 0x4b4a, {0xa1, 0x92, 0xbf, 0x1d, 0x57, 0xd0, 0xb1, 0x89}};

// These bits deny access: XP forbids execution and RO forbids writing.
constexpr UINT64 EFI_MEMORY_XP = 0x4000;
constexpr UINT64 EFI_MEMORY_RO = 0x20000;

struct EFI_MEMORY_ATTRIBUTE_PROTOCOL {
  EFI_STATUS (*GetMemoryAttributes)(EFI_MEMORY_ATTRIBUTE_PROTOCOL* This, EFI_PHYSICAL_ADDRESS BaseAddress,
                                    UINT64 Length, UINT64* Attributes);
  // Adds the given bits and leaves others set, so turning writable data into read-only code also
  // needs ClearMemoryAttributes for XP.
  EFI_STATUS (*SetMemoryAttributes)(EFI_MEMORY_ATTRIBUTE_PROTOCOL* This, EFI_PHYSICAL_ADDRESS BaseAddress,
                                    UINT64 Length, UINT64 Attributes);
  EFI_STATUS (*ClearMemoryAttributes)(EFI_MEMORY_ATTRIBUTE_PROTOCOL* This, EFI_PHYSICAL_ADDRESS BaseAddress,
                                      UINT64 Length, UINT64 Attributes);
};

}  // namespace efi
