// The stub's one pointer to the firmware's system table, and the lookup of
// configuration tables through it. Kept apart from the entry so every topic
// (and its tests) can link it alone.
#include "uefi/stub.h"

efi::EFI_SYSTEM_TABLE* system_table = nullptr;

void* find_config_table(efi::EFI_GUID guid) {
  const uint32_t count = system_table->NumberOfTableEntries;
  const efi::EFI_CONFIGURATION_TABLE* tables = system_table->ConfigurationTable;
  for (uint32_t i = 0; i < count; ++i)
    if (efi::guid_equal(tables[i].VendorGuid, guid)) return tables[i].VendorTable;
  return nullptr;
}
