// Measurements of memory ranges into PCR 9 as tagged events, through the
// firmware's TCG2 protocol. A missing TPM or a failed measurement never
// stops the boot; the callers decide what to make of the status.
#include "uefi/efi/tcg2.h"
#include "uefi/stub.h"

namespace {

struct tagged_event {
  uint32_t pcr_index;
  uint32_t event_id;
  uint32_t event_data_size;
  char event_data[52];
};
static_assert(sizeof(tagged_event) == 64);

// Index 0: the initial RAM disk; index 1: the raw load options.
constexpr tagged_event tagged_event_table[2] = {
    {9, 0x8f3b22ec, sizeof("Orvek initrd"), "Orvek initrd"},
    {9, 0x8f3b22ed, sizeof("LOADED_IMAGE::LoadOptions"), "LOADED_IMAGE::LoadOptions"},
};

constexpr uint16_t kTcg2EventHeaderVersion = 1;

}  // namespace

efi::EFI_STATUS log_tagged_measurement(uint32_t data_address, uint32_t data_size, uint32_t index) {
  efi::EFI_BOOT_SERVICES* bs = system_table->BootServices;
  efi::EFI_TCG2_PROTOCOL* tcg2 = nullptr;
  bs->LocateProtocol(&efi::EFI_TCG2_PROTOCOL_GUID, nullptr, reinterpret_cast<void**>(&tcg2));
  if (!tcg2) return efi::EFI_UNSUPPORTED;

  const tagged_event& entry = tagged_event_table[index];
  const uint32_t size = efi::kTcg2EventHeadBytes + efi::kTaggedEventHeadBytes + entry.event_data_size;
  efi::EFI_TCG2_EVENT* event = nullptr;
  efi::EFI_STATUS status = bs->AllocatePool(efi::EfiLoaderData, size, reinterpret_cast<void**>(&event));
  if (!efi::is_error(status)) {
    event->Size = size;
    event->Header.HeaderSize = sizeof(efi::EFI_TCG2_EVENT_HEADER);
    event->Header.HeaderVersion = kTcg2EventHeaderVersion;
    event->Header.PCRIndex = entry.pcr_index;
    event->Header.EventType = efi::EV_EVENT_TAG;
    auto* tagged = reinterpret_cast<efi::TCG_PCClientTaggedEvent*>(event->Event);
    tagged->taggedEventID = entry.event_id;
    tagged->taggedEventDataSize = entry.event_data_size;
    __builtin_memcpy(tagged->taggedEventData, entry.event_data, entry.event_data_size);

    status = tcg2->HashLogExtendEvent(tcg2, 0, data_address, data_size, event);
    bs->FreePool(event);
    if (!efi::is_error(status)) return efi::EFI_SUCCESS;
  }
  stub_log(STUB_LOG_WARN "WARNING: Failed to measure data for event %d: 0x%lx\n", static_cast<int>(index),
           static_cast<unsigned long>(status));
  return status;
}
