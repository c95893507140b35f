// Exit from boot services. Between the GetMemoryMap whose key goes to
// ExitBootServices and that call nothing may allocate or free firmware
// memory, so everything the callback touches exists beforehand: the
// snapshot (installed as a configuration table before it is filled), the
// runtime-map buffer and the devicetree with fixed-length placeholders.
#include "uefi/exit.h"

#include "libfdt.h"
#include "uefi/efi/guids.h"
#include "uefi/pci.h"
#include "uefi/stub.h"

namespace {

constexpr uint64_t kRuntimeVirtualBase = 0x20000000;  // 512 MiB
constexpr uint64_t kSmallAlign = 0x10000;             // 64 KiB
constexpr uint64_t kLargeAlign = 0x200000;            // 2 MiB

uint64_t align_up(uint64_t value, uint64_t multiple) { return ((value - 1) | (multiple - 1)) + 1; }

efi::EFI_MEMORY_DESCRIPTOR* descriptor_at(void* base, uint32_t offset) {
  return reinterpret_cast<efi::EFI_MEMORY_DESCRIPTOR*>(static_cast<uint8_t*>(base) + offset);
}

}  // namespace

bool build_runtime_virtual_map(efi::EFI_MEMORY_DESCRIPTOR* descriptors, uint32_t map_size, uint32_t desc_size,
                               efi::EFI_MEMORY_DESCRIPTOR* runtime_map, uint32_t capacity, uint32_t* count) {
  *count = 0;
  // A stride below the record would overlap descriptors (or, at 0, never end).
  if (desc_size < sizeof(efi::EFI_MEMORY_DESCRIPTOR)) return false;
  uint64_t next_virtual = kRuntimeVirtualBase;
  uint32_t used = 0;
  for (uint32_t offset = 0; offset < map_size; offset += desc_size) {
    efi::EFI_MEMORY_DESCRIPTOR* d = descriptor_at(descriptors, offset);
    if ((d->Attribute & efi::EFI_MEMORY_RUNTIME) == 0) continue;
    d->VirtualStart = d->PhysicalStart;
    if (opt_novamap) continue;

    const uint64_t in_block = d->PhysicalStart % kSmallAlign;
    const uint64_t size = d->NumberOfPages * kPageSize + in_block;
    if (d->PhysicalStart % kLargeAlign == 0 && size >= kLargeAlign)
      next_virtual = align_up(next_virtual, kLargeAlign);
    else
      next_virtual = align_up(next_virtual, kSmallAlign);
    d->VirtualStart = next_virtual + in_block;
    next_virtual += size;

    if (capacity - used < desc_size) return false;
    memcpy(descriptor_at(runtime_map, used), d, desc_size);
    used += desc_size;
    ++*count;
  }
  return true;
}

efi::EFI_STATUS record_final_memory_map(memmap_snapshot* map, exit_context* context) {
  context->final_map = map;
  if (!build_runtime_virtual_map(descriptors_of(map), map->map_size, map->desc_size, context->runtime_map,
                                 context->runtime_capacity, &context->runtime_count))
    return efi::EFI_LOAD_ERROR;

  void* tree = reinterpret_cast<void*>(context->new_tree);
  const int chosen = fdt_path_offset(tree, "/chosen");
  if (chosen < 0) return efi::EFI_LOAD_ERROR;

  const uint32_t start = reinterpret_cast<uint32_t>(descriptors_of(map));
  if (fdt_setprop_inplace_u64(tree, chosen, "orvek,uefi-mmap-start", start) != 0 ||
      fdt_setprop_inplace_u32(tree, chosen, "orvek,uefi-mmap-size", map->map_size) != 0 ||
      fdt_setprop_inplace_u32(tree, chosen, "orvek,uefi-mmap-desc-size", map->desc_size) != 0 ||
      fdt_setprop_inplace_u32(tree, chosen, "orvek,uefi-mmap-desc-ver", map->desc_ver) != 0)
    return efi::EFI_LOAD_ERROR;
  return efi::EFI_SUCCESS;
}

efi::EFI_STATUS exit_boot_services_with_retry(efi::EFI_HANDLE image_handle, exit_context* context,
                                              exit_map_callback map_callback) {
  efi::EFI_BOOT_SERVICES* bs = system_table->BootServices;
  if (opt_disable_pci_dma) stop_pci_bridge_dma();

  memmap_snapshot* map = nullptr;
  efi::EFI_STATUS status = snapshot_memory_map(&map, true);
  if (status != efi::EFI_SUCCESS) return status;

  status = map_callback(map, context);
  if (status != efi::EFI_SUCCESS) {
    bs->InstallConfigurationTable(&efi::ORVEK_BOOT_MEMMAP_CONFIG_GUID, nullptr);
    bs->FreePool(map);
    return status;
  }

  // From here on only GetMemoryMap and ExitBootServices are called, and a
  // snapshot left behind stays installed.
  status = bs->ExitBootServices(image_handle, map->map_key);
  if (status != efi::EFI_INVALID_PARAMETER) return status;

  // The key went stale: re-read into the same buffer (its spare room takes a
  // map that has grown a little) and try once more.
  map->map_size = map->buff_size;
  status = bs->GetMemoryMap(&map->map_size, descriptors_of(map), &map->map_key, &map->desc_size, &map->desc_ver);
  if (status != efi::EFI_SUCCESS) return status;
  status = map_callback(map, context);
  if (status != efi::EFI_SUCCESS) return status;
  return bs->ExitBootServices(image_handle, map->map_key);
}

efi::EFI_STATUS alloc_runtime_map_buffer(efi::EFI_MEMORY_DESCRIPTOR** buffer, uint32_t* capacity,
                                         uint32_t* desc_size, uint32_t* desc_ver) {
  efi::EFI_BOOT_SERVICES* bs = system_table->BootServices;
  efi::UINTN map_size = 0, map_key = 0;
  if (bs->GetMemoryMap(&map_size, nullptr, &map_key, desc_size, desc_ver) != efi::EFI_BUFFER_TOO_SMALL)
    return efi::EFI_LOAD_ERROR;
  // The final map is read later, after more allocations; it may hold more
  // runtime descriptors than the map has now, up to the snapshot's spare.
  const uint32_t bytes = map_size + kMemmapSpareDescriptors * *desc_size;
  void* pool = nullptr;
  const efi::EFI_STATUS status = bs->AllocatePool(efi::EfiLoaderData, bytes, &pool);
  if (status != efi::EFI_SUCCESS) return status;
  *buffer = static_cast<efi::EFI_MEMORY_DESCRIPTOR*>(pool);
  *capacity = bytes;
  return efi::EFI_SUCCESS;
}
