// Access permissions of an image region: its code part read-only and
// executable, the rest non-executable, through the firmware's
// memory-attribute protocol when it has one.
#include "uefi/memory_attributes.h"

#include "uefi/efi/memory_attribute.h"
#include "uefi/stub.h"

void protect_image_regions(uint32_t base, uint32_t region_size, uint32_t code_size) {
  efi::EFI_MEMORY_ATTRIBUTE_PROTOCOL* mem = nullptr;
  if (system_table->BootServices->LocateProtocol(&efi::EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, nullptr,
                                                 reinterpret_cast<void**>(&mem)) != efi::EFI_SUCCESS)
    return;

  uint64_t attributes = 0;
  efi::EFI_STATUS status = mem->GetMemoryAttributes(mem, base, region_size, &attributes);
  if (status != efi::EFI_SUCCESS) {
    stub_log(STUB_LOG_WARN "WARNING: Failed to retrieve memory attributes for image region: 0x%lx\n",
             static_cast<unsigned long>(status));
    return;
  }
  if (mem->SetMemoryAttributes(mem, base, code_size, efi::EFI_MEMORY_RO) != efi::EFI_SUCCESS) {
    stub_log(STUB_LOG_WARN "WARNING: Failed to remap code region read-only\n");
    return;
  }
  // Only one of the two XP calls: either the whole region is already
  // non-executable and the code part is opened up, or the rest is closed.
  if (attributes & efi::EFI_MEMORY_XP) {
    if (mem->ClearMemoryAttributes(mem, base, code_size, efi::EFI_MEMORY_XP) != efi::EFI_SUCCESS)
      stub_log(STUB_LOG_WARN "WARNING: Failed to remap code region executable\n");
  } else if (mem->SetMemoryAttributes(mem, uint64_t{base} + code_size, region_size - code_size,
                                      efi::EFI_MEMORY_XP) != efi::EFI_SUCCESS) {
    stub_log(STUB_LOG_WARN "WARNING: Failed to remap data region non-executable\n");
  }
}
