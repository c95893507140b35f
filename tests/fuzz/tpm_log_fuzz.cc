// The TPM log copy over any log and final-events table the firmware may
// hold. Both lie in guarded areas (zero bytes after them, an inaccessible
// page before them), so a walk that wraps below a table faults.
//
// Input: a flags byte (bit 0: the firmware offers the crypto-agile format,
// bit 1: the TCG 1.2 format, bit 2: a final-events table exists), the log's
// length (u16), the offset of its last entry (u16), the log, then the
// final-events table.
#include "fake/firmware.h"
#include "fuzz_support.h"
#include "uefi/efi/guids.h"
#include "uefi/efi/tcg2.h"
#include "uefi/stub.h"
#include "uefi/tpm_log.h"

namespace {

// The firmware keeps its promises about sizes the code cannot check: the
// areas hold whatever the header's digest list lets one event span.
constexpr uint32_t kMaxAlgorithms = 64;
constexpr size_t kArea = 16u << 20;
constexpr size_t kEventReach = kMaxAlgorithms * (2 + 0xffff) + 64;

fuzz::GuardedArea& log_area() {
  static fuzz::GuardedArea a(kArea);
  return a;
}
fuzz::GuardedArea& table_area() {
  static fuzz::GuardedArea a(kArea);
  return a;
}

struct Tcg2 {
  efi::EFI_TCG2_PROTOCOL proto{};
  uint8_t formats = 0;
  uint32_t location = 0, last = 0;
  static efi::EFI_STATUS GetEventLog(efi::EFI_TCG2_PROTOCOL* self, efi::EFI_TCG2_EVENT_LOG_FORMAT format,
                                     efi::EFI_PHYSICAL_ADDRESS* location, efi::EFI_PHYSICAL_ADDRESS* last,
                                     efi::BOOLEAN* truncated) {
    auto* t = reinterpret_cast<Tcg2*>(self);
    const bool offered = format == efi::EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 ? t->formats & 1 : t->formats & 2;
    if (!offered) return efi::EFI_UNSUPPORTED;
    *location = t->location;
    *last = t->last;
    *truncated = 0;
    return efi::EFI_SUCCESS;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const uint8_t flags = data[0];
  size_t log_len = data[1] | data[2] << 8;
  size_t last_at = data[3] | data[4] << 8;
  data += 5, size -= 5;
  if (log_len > size) log_len = size;
  const uint8_t* table_bytes = data + log_len;
  const size_t table_len = size - log_len;

  uint8_t* log = log_area().start();
  uint8_t* table = table_area().start();
  memcpy(log, data, log_len);
  memcpy(table, table_bytes, table_len);
  // A header event listing more algorithms than any TPM has is not a log.
  const uint32_t algorithms = fuzz::le32(log + efi::TCG_PCR_EVENT_HEADER_SIZE + efi::SPEC_ID_NUMBER_OF_ALGORITHMS_OFFSET);
  if (algorithms > kMaxAlgorithms) {
    log_area().reset(), table_area().reset();
    return 0;
  }

  Tcg2 tcg2;
  tcg2.proto.GetEventLog = &Tcg2::GetEventLog;
  tcg2.formats = flags & 3;
  tcg2.location = fuzz::addr(log);
  if (last_at > log_len) last_at = log_len;
  // The log the firmware reports lies within its area.
  const uint8_t* last_event = log + last_at;
  const uint64_t last_length = (flags & 1) ? tcg2_event_length(last_event, log)
                                           : 32ull + fuzz::le32(last_event + efi::TCG_PCR_EVENT_EVENT_SIZE_OFFSET);
  tcg2.last = last_at + last_length + kEventReach > kArea ? 0 : fuzz::addr(last_event);

  // So does every event of the final-events table it counts, unless an
  // event's size wraps past the top of memory, which nothing can promise.
  if (table_len >= 16) {
    const int32_t count = static_cast<int32_t>(fuzz::le32(table + 8));
    const uint8_t* event = table + 16;
    for (int32_t i = 0; i < count; ++i) {
      const uint32_t length = tcg2_event_length(event, log);
      if (length == 0 || uint64_t{fuzz::addr(event)} + length >= 0x100000000ull) break;
      if (static_cast<size_t>(event - table) + length + kEventReach > kArea) {
        const uint32_t kept = static_cast<uint32_t>(i + 1);
        memcpy(table + 8, &kept, 4);
        memset(table + 12, 0, 4);
        break;
      }
      event += length;
    }
  }

  {
    fake::Firmware fw;
    fake::use(fw);
    fw.install_protocol(fw.new_handle(), efi::EFI_TCG2_PROTOCOL_GUID, &tcg2);
    if (flags & 4) fw.add_config_table(efi::EFI_TCG2_FINAL_EVENTS_TABLE_GUID, table);
    save_tpm_event_log();
    const auto* record = static_cast<const tpm_log_record*>(fw.config_table(ORVEK_TPM_LOG_CONFIG_GUID));
    if (record != nullptr) {
      const fake::PoolBlock* block = fw.pool_block(record);
      if (block == nullptr || block->size != record->log_size + TPM_LOG_RECORD_OVERHEAD) __builtin_trap();
      if (memcmp(record->log_data, log, record->log_size) != 0) __builtin_trap();
    }
  }
  log_area().reset();
  table_area().reset();
  return 0;
}
