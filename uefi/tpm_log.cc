// TPM event log: a copy of the firmware's log, with the size of the events
// already in the final-events table, left for the kernel as a
// tpm_log_record table.
#include "uefi/tpm_log.h"

#include "uefi/efi/tcg2.h"
#include "uefi/stub.h"

namespace {

// Log records are packed byte streams: read fields without alignment.
uint32_t load32(const uint8_t* p) {
  uint32_t v;
  __builtin_memcpy(&v, p, sizeof(v));
  return v;
}

uint16_t load16(const uint8_t* p) {
  uint16_t v;
  __builtin_memcpy(&v, p, sizeof(v));
  return v;
}

constexpr char spec_id_signature[16] = "Spec ID Event03";  // with its NUL
constexpr uint32_t sha1_digest_size = 20;
constexpr uint32_t no_event_length = 0;
constexpr uint64_t u32_limit = 0xffffffffull;
constexpr uint64_t address_space_end = 0x100000000ull;

// Whether `bytes` bytes from `p` on lie below 4 GiB. Records the firmware
// hands over may sit right below the top, and a field beyond it would be
// read through a pointer wrapped to the bottom of memory.
bool below_top(const uint8_t* p, uint64_t bytes) {
  return uint64_t{reinterpret_cast<uintptr_t>(p)} + bytes <= address_space_end;
}

// The header event of a crypto-agile log, checked; its digest-size list is
// only trusted as far as its own event data reaches.
bool header_is_spec_id(const uint8_t* header, uint32_t* algorithms, const uint8_t** sizes) {
  if (!below_top(header, efi::TCG_PCR_EVENT_HEADER_SIZE + efi::SPEC_ID_DIGEST_SIZES_OFFSET)) return false;
  if (load32(header) != 0 || load32(header + 4) != efi::EV_NO_ACTION) return false;
  for (uint32_t i = 0; i < sha1_digest_size; ++i)
    if (header[efi::TCG_PCR_EVENT_DIGEST_OFFSET + i] != 0) return false;
  const uint32_t data_size = load32(header + efi::TCG_PCR_EVENT_EVENT_SIZE_OFFSET);
  const uint8_t* data = header + efi::TCG_PCR_EVENT_HEADER_SIZE;
  if (data_size < efi::SPEC_ID_DIGEST_SIZES_OFFSET) return false;
  if (__builtin_memcmp(data, spec_id_signature, sizeof(spec_id_signature)) != 0) return false;
  const uint32_t n = load32(data + efi::SPEC_ID_NUMBER_OF_ALGORITHMS_OFFSET);
  if (n == 0) return false;
  if (efi::SPEC_ID_DIGEST_SIZES_OFFSET + 4ull * n > data_size) return false;
  if (!below_top(data, efi::SPEC_ID_DIGEST_SIZES_OFFSET + 4ull * n)) return false;
  *algorithms = n;
  *sizes = data + efi::SPEC_ID_DIGEST_SIZES_OFFSET;
  return true;
}

}  // namespace

uint32_t tcg2_event_length(const void* event_ptr, const void* header_ptr) {
  const auto* event = static_cast<const uint8_t*>(event_ptr);
  const auto* header = static_cast<const uint8_t*>(header_ptr);
  uint32_t algorithms = 0;
  const uint8_t* sizes = nullptr;
  if (!header_is_spec_id(header, &algorithms, &sizes)) return no_event_length;
  // PCRIndex, EventType and the digest count.
  uint64_t offset = efi::TCG_PCR_EVENT2_DIGESTS_OFFSET + 4;
  if (!below_top(event, offset)) return no_event_length;
  if (load32(event + efi::TCG_PCR_EVENT2_DIGESTS_OFFSET) != algorithms) return no_event_length;

  for (uint32_t d = 0; d < algorithms; ++d) {
    if (!below_top(event, offset + 2)) return no_event_length;
    const uint16_t alg = load16(event + offset);
    uint32_t i = 0;
    while (i < algorithms && load16(sizes + 4 * i) != alg) ++i;
    if (i == algorithms) return no_event_length;
    offset += 2 + load16(sizes + 4 * i + 2);
  }
  if (!below_top(event, offset + 4)) return no_event_length;
  const uint32_t event_type = load32(event + 4);
  const uint32_t event_size = load32(event + offset);
  if (event_type == 0 && event_size == 0) return no_event_length;
  const uint64_t length = offset + 4 + event_size;
  // A length that does not fit 32 bits would wrap into a short one.
  return length > u32_limit ? no_event_length : static_cast<uint32_t>(length);
}

void save_tpm_event_log() {
  efi::EFI_BOOT_SERVICES* bs = system_table->BootServices;
  efi::EFI_TCG2_PROTOCOL* tcg2 = nullptr;
  if (bs->LocateProtocol(&efi::EFI_TCG2_PROTOCOL_GUID, nullptr, reinterpret_cast<void**>(&tcg2)) != efi::EFI_SUCCESS)
    return;

  efi::EFI_PHYSICAL_ADDRESS location = 0;
  efi::EFI_PHYSICAL_ADDRESS last = 0;
  efi::BOOLEAN truncated = 0;
  uint8_t format = efi::EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
  efi::EFI_STATUS status = tcg2->GetEventLog(tcg2, efi::EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &location, &last, &truncated);
  if (status != efi::EFI_SUCCESS || location == 0) {
    status = tcg2->GetEventLog(tcg2, efi::EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, &location, &last, &truncated);
    if (status != efi::EFI_SUCCESS || location == 0) return;
    format = efi::EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2;
  }

  const uint32_t log_start = static_cast<uint32_t>(location);
  const uint32_t last_entry = static_cast<uint32_t>(last);
  const auto* log = reinterpret_cast<const uint8_t*>(log_start);
  // Sizes come from the firmware: computed wide, so a last entry before the
  // start, a huge last event or a log running past 4 GiB cannot wrap into a
  // short block, or a source range, that the copy below would overrun; such
  // a log is refused like a failed allocation.
  uint64_t log_size = 0;
  if (last_entry != 0 && last_entry < log_start) {
    log_size = address_space_end;
  } else if (last_entry != 0) {
    const auto* last_event = reinterpret_cast<const uint8_t*>(last_entry);
    uint64_t last_length;
    if (format == efi::EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2) {
      // A last event whose own header passes the top is not read: the log
      // runs past 4 GiB whatever its EventSize says.
      last_length = efi::TCG_PCR_EVENT_HEADER_SIZE;
      if (below_top(last_event, efi::TCG_PCR_EVENT_HEADER_SIZE))
        last_length += load32(last_event + efi::TCG_PCR_EVENT_EVENT_SIZE_OFFSET);
    } else {
      last_length = tcg2_event_length(last_event, log);
    }
    log_size = uint64_t{last_entry - log_start} + last_length;
  }

  tpm_log_record* record = nullptr;
  if (!below_top(log, log_size) || log_size + TPM_LOG_RECORD_OVERHEAD > u32_limit ||
      bs->AllocatePool(efi::EfiACPIReclaimMemory, static_cast<uint32_t>(log_size) + TPM_LOG_RECORD_OVERHEAD,
                       reinterpret_cast<void**>(&record)) != efi::EFI_SUCCESS) {
    stub_log(STUB_LOG_ERR "ERROR: Unable to allocate memory for event log\n");
    return;
  }

  uint32_t final_preboot_size = 0;
  if (format == efi::EFI_TCG2_EVENT_LOG_FORMAT_TCG_2) {
    const auto* final_events =
        static_cast<const efi::EFI_TCG2_FINAL_EVENTS_TABLE*>(find_config_table(efi::EFI_TCG2_FINAL_EVENTS_TABLE_GUID));
    const auto* table = reinterpret_cast<const uint8_t*>(final_events);
    if (final_events != nullptr && below_top(table, sizeof(*final_events)) && final_events->NumberOfEvents != 0) {
      const int32_t count = static_cast<int32_t>(final_events->NumberOfEvents);
      // The position is kept wide, so it cannot wrap back below the table:
      // after an event that ends at 4 GiB nothing can follow.
      uint64_t at = uint64_t{reinterpret_cast<uintptr_t>(table)} + sizeof(*final_events);
      for (int32_t i = 0; i < count && at < address_space_end; ++i) {
        const uint32_t length = tcg2_event_length(reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(at)), log);
        // An event not accepted, a sum that would wrap, or an event reaching
        // past the end of the address space ends the growth.
        if (length == 0 || length > u32_limit - final_preboot_size || at + length > address_space_end) break;
        final_preboot_size += length;
        at += length;
      }
    }
  }

  const uint32_t size = static_cast<uint32_t>(log_size);
  __builtin_memset(record, 0, size + TPM_LOG_RECORD_OVERHEAD);
  record->log_size = size;
  record->final_preboot_size = final_preboot_size;
  record->log_format = format;
  __builtin_memcpy(record->log_data, log, size);

  if (bs->InstallConfigurationTable(&ORVEK_TPM_LOG_CONFIG_GUID, record) != efi::EFI_SUCCESS) bs->FreePool(record);
}
