// The stub's only page allocators (all EfiLoaderData, all through the
// firmware), the memory-map snapshot, and the kernel placement.
#include "uefi/memory.h"

#include "uefi/efi/guids.h"
#include "uefi/stub.h"

// The payload's unpacked size: four little-endian bytes placed by the image
// link, not necessarily word-aligned, reached relative to the PC.
extern "C" const uint8_t decompressed_size_word[];

namespace {

efi::EFI_BOOT_SERVICES* bs() { return system_table->BootServices; }

struct descriptor_fields {
  uint32_t type;
  uint64_t physical_start;
  uint64_t number_of_pages;
  uint64_t attribute;
};

// Read field by field: a firmware stride need not keep the u64s aligned.
descriptor_fields read_descriptor(const uint8_t* d) {
  descriptor_fields f;
  __builtin_memcpy(&f.type, d + offsetof(efi::EFI_MEMORY_DESCRIPTOR, Type), 4);
  __builtin_memcpy(&f.physical_start, d + offsetof(efi::EFI_MEMORY_DESCRIPTOR, PhysicalStart), 8);
  __builtin_memcpy(&f.number_of_pages, d + offsetof(efi::EFI_MEMORY_DESCRIPTOR, NumberOfPages), 8);
  __builtin_memcpy(&f.attribute, d + offsetof(efi::EFI_MEMORY_DESCRIPTOR, Attribute), 8);
  return f;
}

// A zero stride could never be walked (and would reach the division
// helper's halt with boot services still up), and one shorter than a
// descriptor would read past the snapshot: refuse such a map.
bool descriptor_size_usable(uint32_t desc_size) {
  if (desc_size >= sizeof(efi::EFI_MEMORY_DESCRIPTOR)) return true;
  stub_log(STUB_LOG_ERR "ERROR: Firmware memory map has descriptors of %lu bytes\n",
           static_cast<unsigned long>(desc_size));
  return false;
}

constexpr uint64_t kMemoryHotPluggable = 0x100000;  // EFI_MEMORY_HOT_PLUGGABLE
constexpr uint64_t k4GiB = 0x100000000ull;

}  // namespace

uint32_t unpacked_kernel_size() {
  const uint8_t* b = decompressed_size_word;
  return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

efi::EFI_STATUS snapshot_memory_map(memmap_snapshot** out, bool install) {
  const efi::EFI_MEMORY_TYPE pool_type = install ? efi::EfiACPIReclaimMemory : efi::EfiLoaderData;
  efi::UINTN size = 0, key = 0, desc_size = 0;
  efi::UINT32 desc_ver = 0;
  efi::EFI_STATUS status = bs()->GetMemoryMap(&size, nullptr, &key, &desc_size, &desc_ver);
  if (status != efi::EFI_BUFFER_TOO_SMALL) return efi::EFI_LOAD_ERROR;
  if (!descriptor_size_usable(desc_size)) return efi::EFI_LOAD_ERROR;

  const uint32_t buff_size = size + kMemmapSpareDescriptors * desc_size;
  memmap_snapshot* snap = nullptr;
  status = bs()->AllocatePool(pool_type, sizeof(memmap_snapshot) + buff_size, reinterpret_cast<void**>(&snap));
  if (efi::is_error(status)) return status;

  if (install) {
    // Installed before the map is read, so the map already accounts for it.
    status = bs()->InstallConfigurationTable(&efi::ORVEK_BOOT_MEMMAP_CONFIG_GUID, snap);
    if (efi::is_error(status)) {
      bs()->FreePool(snap);
      return status;
    }
  }

  snap->map_size = buff_size;
  snap->buff_size = buff_size;
  status = bs()->GetMemoryMap(&snap->map_size, reinterpret_cast<efi::EFI_MEMORY_DESCRIPTOR*>(snap->descriptors),
                              &snap->map_key, &snap->desc_size, &snap->desc_ver);
  if (!efi::is_error(status) && !descriptor_size_usable(snap->desc_size)) status = efi::EFI_LOAD_ERROR;
  if (efi::is_error(status)) {
    if (install) bs()->InstallConfigurationTable(&efi::ORVEK_BOOT_MEMMAP_CONFIG_GUID, nullptr);
    bs()->FreePool(snap);
    return status;
  }
  *out = snap;
  return efi::EFI_SUCCESS;
}

efi::EFI_STATUS alloc_pages_below(uint32_t size, uint32_t* out, uint32_t max) {
  // Below one page nothing fits; the rounding below would wrap to "anywhere".
  if (max < kPageSize - 1) return efi::EFI_OUT_OF_RESOURCES;
  // The end of the last whole page at or below max, in 32 bits (so a max
  // of 0xffffffff stays 0xffffffff).
  efi::EFI_PHYSICAL_ADDRESS address = ((max + 1) & ~(kPageSize - 1)) - 1;
  efi::EFI_STATUS status = bs()->AllocatePages(efi::AllocateMaxAddress, efi::EfiLoaderData, pages_for(size), &address);
  if (!efi::is_error(status)) *out = static_cast<uint32_t>(address);
  return status;
}

void free_pages_of(uint32_t size, uint32_t address) {
  if (size == 0) return;
  bs()->FreePages(address, pages_for(size));
}

efi::EFI_STATUS alloc_pages_lowest_above(uint32_t size, uint32_t align, uint32_t* out, uint32_t min) {
  memmap_snapshot* snap = nullptr;
  efi::EFI_STATUS status = snapshot_memory_map(&snap, false);
  if (efi::is_error(status)) return status;

  if (align < kPageSize) align = kPageSize;
  const uint32_t pages = pages_for(size);
  const uint64_t bytes = uint64_t{pages} * kPageSize;

  status = efi::EFI_NOT_FOUND;
  const uint32_t count = snap->map_size / snap->desc_size;
  for (uint32_t i = 0; i < count; ++i) {
    const descriptor_fields d = read_descriptor(snap->descriptors + i * snap->desc_size);
    if (d.type != efi::EfiConventionalMemory || (d.attribute & kMemoryHotPluggable) || d.number_of_pages < pages)
      continue;
    uint64_t start = d.physical_start > min ? d.physical_start : min;
    start = ((start - 1) | (align - 1)) + 1;
    const uint64_t end = d.physical_start + d.number_of_pages * kPageSize;
    // Our addresses are 32-bit: a region above 4 GiB cannot be handed on.
    if (start + bytes > end || start + bytes > k4GiB) continue;
    efi::EFI_PHYSICAL_ADDRESS address = start;
    if (!efi::is_error(bs()->AllocatePages(efi::AllocateAddress, efi::EfiLoaderData, pages, &address))) {
      *out = static_cast<uint32_t>(start);
      status = efi::EFI_SUCCESS;
      break;
    }
  }
  bs()->FreePool(snap);
  return status;
}

efi::EFI_STATUS place_kernel_image(uint32_t* image_addr, uint32_t* image_size, uint32_t* reserve_addr,
                                   uint32_t* reserve_size, efi::EFI_LOADED_IMAGE_PROTOCOL*, efi::EFI_HANDLE) {
  // The kernel is unpacked from base + 0x8000 to the end of the window,
  // which starts at base + 0x3000: refuse a kernel that would run past it.
  const uint32_t room = kReserveOffset + kReserveBytes - kKernelOffset;
  const uint32_t needed = unpacked_kernel_size();
  if (needed > room) {
    stub_log(STUB_LOG_ERR "ERROR: Kernel of 0x%lx bytes does not fit in the 0x%lx bytes of the kernel window\n",
             static_cast<unsigned long>(needed), static_cast<unsigned long>(room));
    return efi::EFI_LOAD_ERROR;
  }

  uint32_t free_start = 0;
  efi::EFI_STATUS status = alloc_pages_lowest_above(kPlacementBytes, kPageSize, &free_start, 0);
  if (efi::is_error(status)) {
    stub_log(STUB_LOG_ERR "ERROR: Unable to allocate memory for uncompressed kernel.\n");
    return status;
  }

  uint32_t kernel_base;
  if ((free_start & (kKernelBaseAlign - 1)) <= kReserveOffset) {
    kernel_base = free_start & ~(kKernelBaseAlign - 1);
  } else {
    kernel_base = ((free_start - 1) | (kKernelBaseAlign - 1)) + 1;
    stub_log(STUB_LOG_INFO "Free memory starts at 0x%lx, setting kernel_base to 0x%lx\n",
             static_cast<unsigned long>(free_start), static_cast<unsigned long>(kernel_base));
  }
  const uint32_t reserve = kernel_base + kReserveOffset;

  // Give back what lies outside the window: 512 pages in all.
  if (reserve > free_start) bs()->FreePages(free_start, (reserve - free_start) >> 12);
  bs()->FreePages(reserve + kReserveBytes, (free_start + kPlacementBytes - reserve - kReserveBytes) >> 12);

  *image_addr = kernel_base + kKernelOffset;
  *image_size = 0;
  *reserve_addr = reserve;
  *reserve_size = kReserveBytes;
  stub_log(STUB_LOG_DEBUG "DEBUG: image addr == 0x%lx, reserve_addr == 0x%lx\n",
           static_cast<unsigned long>(*image_addr), static_cast<unsigned long>(reserve));
  return efi::EFI_SUCCESS;
}

efi::EFI_STATUS move_kernel_image(uint32_t* image_addr, uint32_t image_size, uint32_t region_size,
                                  uint32_t preferred, uint32_t align, uint32_t min) {
  if (!image_addr || image_size == 0 || image_size > region_size) return efi::EFI_INVALID_PARAMETER;
  efi::EFI_PHYSICAL_ADDRESS address = preferred;
  uint32_t new_addr = preferred;
  efi::EFI_STATUS status = bs()->AllocatePages(efi::AllocateAddress, efi::EfiLoaderData, pages_for(region_size), &address);
  if (efi::is_error(status)) {
    status = alloc_pages_lowest_above(region_size, align, &new_addr, min);
    if (efi::is_error(status)) {
      stub_log(STUB_LOG_ERR "ERROR: Failed to allocate usable memory for kernel.\n");
      return status;
    }
  }
  __builtin_memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(new_addr)),
                    reinterpret_cast<const void*>(static_cast<uintptr_t>(*image_addr)), image_size);
  *image_addr = new_addr;
  return efi::EFI_SUCCESS;
}
