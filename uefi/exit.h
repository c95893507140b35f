// Exit from boot services with the final memory map recorded for the
// kernel, and the virtual address map for the runtime services.
#pragma once

#include <stdint.h>

#include "uefi/efi/types.h"
#include "uefi/memory.h"

inline efi::EFI_MEMORY_DESCRIPTOR* descriptors_of(memmap_snapshot* map) {
  return reinterpret_cast<efi::EFI_MEMORY_DESCRIPTOR*>(map->descriptors);
}

// Shared by the hand-over and the exit callback; lives in the hand-over's
// frame.
struct exit_context {
  memmap_snapshot* final_map;               // snapshot of the last callback run
  efi::EFI_MEMORY_DESCRIPTOR* runtime_map;  // unset when no virtual map is wanted
  uint32_t runtime_count;                   // descriptors in runtime_map
  uint32_t new_tree;                        // devicetree handed to the kernel
  uint32_t runtime_capacity;                // bytes runtime_map can hold
};

using exit_map_callback = efi::EFI_STATUS (*)(memmap_snapshot* map, exit_context* context);

// Runs between GetMemoryMap and ExitBootServices: it must not allocate or
// release firmware memory.
efi::EFI_STATUS record_final_memory_map(memmap_snapshot* map, exit_context* context);

efi::EFI_STATUS exit_boot_services_with_retry(efi::EFI_HANDLE image_handle, exit_context* context,
                                              exit_map_callback map_callback);

// Sized from the memory map as it stands now, with room for the map to grow
// by as many descriptors as the exit snapshot allows.
efi::EFI_STATUS alloc_runtime_map_buffer(efi::EFI_MEMORY_DESCRIPTOR** buffer, uint32_t* capacity,
                                         uint32_t* desc_size, uint32_t* desc_ver);

// Gives the runtime regions their virtual addresses (in place) and copies
// them to runtime_map. False, with the copies made so far, when they do not
// fit in capacity bytes or the descriptor size is unusable.
bool build_runtime_virtual_map(efi::EFI_MEMORY_DESCRIPTOR* descriptors, uint32_t map_size, uint32_t desc_size,
                               efi::EFI_MEMORY_DESCRIPTOR* runtime_map, uint32_t capacity, uint32_t* count);
