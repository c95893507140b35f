// The copy of the firmware's TPM event log left for the kernel (configuration
// table under ORVEK_TPM_LOG_CONFIG_GUID).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "uefi/efi/types.h"

constexpr efi::EFI_GUID ORVEK_TPM_LOG_CONFIG_GUID = {
    0xb7799cb0, 0xeca2, 0x4943, {0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa}};

struct __attribute__((packed)) tpm_log_record {
  uint32_t log_size;            // bytes of log_data
  uint32_t final_preboot_size;  // bytes already in the final-events table (TCG 2 only)
  uint8_t log_format;           // 1: TCG 1.2, 2: TCG 2 (crypto agile)
  uint8_t log_data[];
};
static_assert(offsetof(tpm_log_record, log_data) == 9);
// The pool block is log_size plus this many bytes; the tail stays zero.
constexpr uint32_t TPM_LOG_RECORD_OVERHEAD = 12;

// Length of one TCG_PCR_EVENT2, with the digest sizes taken from the log's
// header event; 0 for an event that is not accepted.
uint32_t tcg2_event_length(const void* event, const void* header);
