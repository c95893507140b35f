// The UEFI stub's shared surface: the one global system-table pointer, the
// option flags, the console log, and every routine one topic calls in
// another. Each topic's own details stay in its own header.
#pragma once

#include <stdint.h>

#include "uefi/efi/types.h"

// Set by the entry as its very first act; everything reaches the firmware
// through it (tests install a fake one).
extern efi::EFI_SYSTEM_TABLE* system_table;

// ---- options (command line) ----
extern uint8_t opt_novamap;
extern uint8_t opt_disable_pci_dma;
extern uint8_t opt_noinitrd;
extern uint8_t opt_nokaslr;
extern uint8_t opt_nochunk;
extern uint8_t opt_efi_spare;
extern int32_t stub_log_level;

efi::EFI_STATUS fetch_and_parse_cmdline(efi::EFI_LOADED_IMAGE_PROTOCOL* image, char** cmdline_out);
// Keeps the caller's copies of LoadOptions / LoadOptionsSize as the file
// loader must see them.
void adjust_load_options(const efi::CHAR16** options, uint32_t* options_size);

// ---- console log ----
// Level prefixes of stub_log messages: the byte 0x01 and a level digit
// (or 'c' for text printed at every level, without "EFI stub: "). The
// message text itself begins with "ERROR: ", "WARNING: " or "DEBUG: ".
#define STUB_LOG_ERR "\001" "3"
#define STUB_LOG_WARN "\001" "4"
#define STUB_LOG_INFO "\001" "6"
#define STUB_LOG_DEBUG "\001" "7"
#define STUB_LOG_CONT "\001" "c"
int32_t stub_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void console_write_utf8(const char* text);
efi::EFI_STATUS conout_write_utf16(const efi::CHAR16* text);

// ---- entry and boot sequence ----
// The PE entry: C linkage, so the header names it without a mangled name.
extern "C" efi::EFI_STATUS uefi_app_start(efi::EFI_HANDLE image_handle, efi::EFI_SYSTEM_TABLE* st);
// The VendorTable of the first configuration-table entry with this GUID, or
// null (uefi/system_table.cc, beside the system_table pointer itself).
void* find_config_table(efi::EFI_GUID guid);

// ---- pages and the memory map ----
struct memmap_snapshot;  // defined in uefi/memory.h
efi::EFI_STATUS snapshot_memory_map(memmap_snapshot** out, bool install);
efi::EFI_STATUS alloc_pages_below(uint32_t size, uint32_t* out, uint32_t max);
efi::EFI_STATUS alloc_pages_lowest_above(uint32_t size, uint32_t align, uint32_t* out, uint32_t min);
void free_pages_of(uint32_t size, uint32_t address);

// ---- measurements ----
efi::EFI_STATUS log_tagged_measurement(uint32_t data_address, uint32_t data_size, uint32_t index);

// ---- processor state ----
efi::EFI_STATUS record_cpu_state_and_check_lpae();
void record_exit_cpu_state();

// ---- graphics ----
struct display_info_record;  // defined in uefi/graphics.h
display_info_record* new_display_info_table();
efi::EFI_STATUS select_and_record_gop_mode(display_info_record* record, const efi::EFI_GUID* protocol_guid,
                                           uint32_t buffer_size);
void drop_display_info_table(display_info_record* record);
display_info_record* uefi_stub_forwarder();

// ---- TPM log, initial RAM disk, random seed ----
void save_tpm_event_log();
struct initrd_record;  // defined in uefi/initrd.h
efi::EFI_STATUS fetch_initrd(efi::EFI_LOADED_IMAGE_PROTOCOL* image, uint32_t soft_limit, uint32_t hard_limit,
                             initrd_record** initrd_out);
efi::EFI_STATUS install_random_seed_table();

// ---- files named on the command line ----
efi::EFI_STATUS load_files_from_option(efi::EFI_LOADED_IMAGE_PROTOCOL* image, const efi::CHAR16* option,
                                       uint32_t option_bytes, uint32_t soft_limit, uint32_t hard_limit,
                                       uint32_t* out_address, uint32_t* out_size);

// ---- devicetree, exit and hand-over ----
efi::EFI_STATUS hand_over_with_dtb(efi::EFI_HANDLE image_handle, efi::EFI_LOADED_IMAGE_PROTOCOL* image,
                                   uint32_t image_addr, const char* cmdline);

// Subsystem 1's hand-over entry (assembly); never returns. Unit tests link a
// stand-in that records its arguments.
extern "C" [[noreturn]] void uefi_handover_entry(uint32_t kernel_destination, uint32_t dtb_address,
                                                 uint32_t dtb_size);
