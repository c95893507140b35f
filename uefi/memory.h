// Page allocation, the memory-map snapshot and the placement of the
// unpacked kernel. Addresses and sizes are 32-bit: the firmware's 64-bit
// physical addresses are passed with a high word of 0.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "image/layout.h"
#include "uefi/efi/types.h"

constexpr uint32_t kPageSize = 0x1000;

// Kernel placement: one 34 MiB allocation, trimmed to the 32 MiB kernel
// window that starts 0x3000 above a 2 MiB-aligned kernel base; the kernel is
// unpacked at base + 0x8000.
constexpr uint32_t kPlacementBytes = 0x2200000;
constexpr uint32_t kReserveBytes = 0x2000000;
constexpr uint32_t kKernelBaseAlign = 0x200000;
constexpr uint32_t kReserveOffset = 0x3000;
constexpr uint32_t kKernelOffset = KERNEL_OFFSET;

// The snapshot of the firmware's memory map. When installed it is also the
// configuration table ORVEK_BOOT_MEMMAP_CONFIG_GUID that the kernel reads,
// so the layout is fixed.
struct memmap_snapshot {
  uint32_t map_size;   // capacity on input to GetMemoryMap, bytes returned on output
  uint32_t desc_size;  // the firmware's descriptor stride
  uint32_t desc_ver;
  uint32_t map_key;
  uint32_t buff_size;  // capacity of descriptors
  uint32_t reserved;
  uint8_t descriptors[];
};
static_assert(offsetof(memmap_snapshot, descriptors) == 24);

// Room for this many descriptors more than the size probe reported.
constexpr uint32_t kMemmapSpareDescriptors = 32;

// Whole pages that cover `size` bytes; right also within 4 KiB of 4 GiB.
constexpr uint32_t pages_for(uint32_t size) { return static_cast<uint32_t>((uint64_t{size} + 0xfff) >> 12); }

efi::EFI_STATUS place_kernel_image(uint32_t* image_addr, uint32_t* image_size, uint32_t* reserve_addr,
                                   uint32_t* reserve_size, efi::EFI_LOADED_IMAGE_PROTOCOL* image,
                                   efi::EFI_HANDLE image_handle);
efi::EFI_STATUS move_kernel_image(uint32_t* image_addr, uint32_t image_size, uint32_t region_size,
                                  uint32_t preferred, uint32_t align, uint32_t min);

// Bytes the payload unpacks to, from the image's size word.
uint32_t unpacked_kernel_size();
