// Graphics: choose the firmware's graphics output (the console's own one
// first), switch its mode as the "video=efifb:" request asks, and describe
// the resulting framebuffer for the kernel in a display_info_record table.
#include "uefi/graphics.h"

#include "uefi/graphics_option.h"
#include "uefi/stub.h"

namespace {

using efi::EFI_GRAPHICS_OUTPUT_MODE_INFORMATION;
using efi::EFI_GRAPHICS_OUTPUT_PROTOCOL;

// Used twice by list_modes: as the key-wait timeout and as the plain Stall when waiting for a key
// fails.
constexpr uint32_t list_pause_us = 10000000;  // 10 s

// Relies on the enum order of the UEFI specification: the RGB, BGR and bit-mask formats come first
// and have a linear framebuffer that fill_record can describe. PixelBltOnly and anything above it
// do not.
bool usable(efi::EFI_GRAPHICS_PIXEL_FORMAT format) { return format <= efi::PixelBitMask; }

// Neither bit helper may be given 0, for which the builtins are undefined; callers test for an
// empty mask first. For 0x07e0 they give 5 and 10.
uint32_t lowest_bit(uint32_t v) { return static_cast<uint32_t>(__builtin_ctz(v)); }
uint32_t highest_bit(uint32_t v) { return 31u - static_cast<uint32_t>(__builtin_clz(v)); }

// QueryMode for mode n, keeping a copy and returning the firmware's block.
bool query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop, uint32_t n, EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* out) {
  efi::UINTN size = 0;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info = nullptr;
  if (gop->QueryMode(gop, n, &size, &info) != efi::EFI_SUCCESS) return false;
  *out = *info;
  // QueryMode allocates the block it returns, so it is released here once copied; the mode loops
  // would otherwise leak one block per mode. On failure *out is left unwritten.
  system_table->BootServices->FreePool(info);
  return true;
}

// Returns the first usable output whose handle also carries the console-out tag, else the first
// usable one in handle order, else nullptr. Only the presence of the tag counts, not the interface
// it yields.
EFI_GRAPHICS_OUTPUT_PROTOCOL* choose_output(efi::EFI_HANDLE* handles, uint32_t count,
                                            const efi::EFI_GUID* protocol_guid) {
  efi::EFI_BOOT_SERVICES* bs = system_table->BootServices;
  EFI_GRAPHICS_OUTPUT_PROTOCOL* first_usable = nullptr;
  for (uint32_t i = 0; i < count; ++i) {
    EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = nullptr;
    if (bs->HandleProtocol(handles[i], protocol_guid, reinterpret_cast<void**>(&gop)) != efi::EFI_SUCCESS) continue;
    if (!usable(gop->Mode->Info->PixelFormat)) continue;
    void* tag = nullptr;
    if (bs->HandleProtocol(handles[i], &efi::EFI_CONSOLE_OUT_DEVICE_GUID, &tag) == efi::EFI_SUCCESS) return gop;
    if (first_usable == nullptr) first_usable = gop;
  }
  return first_usable;
}

// Every refusal falls back to the current mode, which the caller takes as "no switch". The range
// test comes before the query because valid numbers run from 0 to MaxMode - 1.
uint32_t mode_for_number(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop, uint32_t current, uint32_t n) {
  if (n == current) return current;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info;
  if (n >= gop->Mode->MaxMode) {
    stub_log(STUB_LOG_ERR "ERROR: Requested mode is invalid\n");
  } else if (!query_mode(gop, n, &info)) {
    stub_log(STUB_LOG_ERR "ERROR: Couldn't get mode information\n");
  } else if (!usable(info.PixelFormat)) {
    stub_log(STUB_LOG_ERR "ERROR: Invalid PixelFormat\n");
  } else {
    return n;
  }
  return current;
}

// Width and height must match exactly. A negative format and a depth of 0 act as wildcards, so a
// bare resolution accepts whatever pixel layout comes first.
bool matches_resolution(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION& info) {
  return info.HorizontalResolution == graphics_request.mode_or_width &&
         info.VerticalResolution == graphics_request.height &&
         (graphics_request.format < 0 || graphics_request.format == info.PixelFormat) &&
         (graphics_request.depth == 0 ||
          graphics_request.depth == bits_per_pixel_of(info.PixelFormat, &info.PixelInformation));
}

uint32_t mode_for_resolution(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop, uint32_t current) {
  // The active mode is tried first, so a request it already meets causes no switch; after that the
  // lowest-numbered match wins.
  if (matches_resolution(*gop->Mode->Info)) return current;
  const uint32_t max_mode = gop->Mode->MaxMode;
  for (uint32_t n = 0; n < max_mode; ++n) {
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info;
    if (n == current || !query_mode(gop, n, &info)) continue;
    if (usable(info.PixelFormat) && matches_resolution(info)) return n;
  }
  stub_log(STUB_LOG_ERR "ERROR: Couldn't find requested mode\n");
  return current;
}

uint32_t largest_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop, uint32_t current) {
  const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* cur = gop->Mode->Info;
  uint32_t best = current;
  uint32_t best_area = cur->HorizontalResolution * cur->VerticalResolution;
  uint32_t best_depth = bits_per_pixel_of(cur->PixelFormat, &cur->PixelInformation);
  const uint32_t max_mode = gop->Mode->MaxMode;
  for (uint32_t n = 0; n < max_mode; ++n) {
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info;
    if (n == current || !query_mode(gop, n, &info) || !usable(info.PixelFormat)) continue;
    const uint32_t area = info.HorizontalResolution * info.VerticalResolution;
    const uint32_t depth = bits_per_pixel_of(info.PixelFormat, &info.PixelInformation);
    // Area decides and depth only breaks ties: 1920x1080 (2073600 pixels) beats 1280x1024
    // (1310720) at any depth. A full tie keeps the earlier choice, and since the search starts
    // from the current mode, an equal mode never displaces it.
    if (area < best_area || (area == best_area && depth <= best_depth)) continue;
    best = n;
    best_area = area;
    best_depth = depth;
  }
  return best;
}

const char* format_name(efi::EFI_GRAPHICS_PIXEL_FORMAT format) {
  // A switch, not a table of pointers: the image carries no relocations.
  switch (format) {
    case efi::PixelRedGreenBlueReserved8BitPerColor: return "rgb";
    case efi::PixelBlueGreenRedReserved8BitPerColor: return "bgr";
    case efi::PixelBitMask: return "";
    case efi::PixelBltOnly: return "blt";
    default: return "xxx";
  }
}

void list_modes(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop, uint32_t current) {
  const uint32_t max_mode = gop->Mode->MaxMode;
  stub_log("Available graphics modes are 0-%u\n", max_mode - 1);
  console_write_utf8("  * = current mode\n  - = unusable mode\n");
  for (uint32_t n = 0; n < max_mode; ++n) {
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info;
    if (!query_mode(gop, n, &info)) continue;
    // Bit-mask modes have an empty format name and show their depth instead, as in "1024x768-16".
    // For the others bits is 0, which the %.0 precision prints as nothing, leaving "1024x768-rgb".
    const uint8_t bits =
        info.PixelFormat == efi::PixelBitMask ? bits_per_pixel_of(info.PixelFormat, &info.PixelInformation) : 0;
    stub_log("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", n, n == current ? '*' : ' ',
             info.PixelFormat >= efi::PixelBltOnly ? '-' : ' ', info.HorizontalResolution, info.VerticalResolution,
             format_name(info.PixelFormat), bits);
  }
  console_write_utf8("\nPress any key to continue (or wait 10 seconds)\n");
  efi::EFI_INPUT_KEY key;
  const efi::EFI_STATUS status = wait_key_or_timeout(list_pause_us, &key);
  // A timeout is a normal end of the pause. Other failures, such as a missing console input, still
  // get a fixed delay so that the list can be read.
  if (status != efi::EFI_SUCCESS && status != efi::EFI_TIMEOUT) {
    stub_log(STUB_LOG_ERR "ERROR: Unable to read key, continuing in 10 seconds\n");
    system_table->BootServices->Stall(list_pause_us);
  }
}

// Expects the zeroed record from new_display_info_table and a mode whose format passed usable();
// whatever is not assigned here stays 0.
void fill_record(display_info_record* record, const efi::EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE* mode) {
  const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info = mode->Info;
  record->display_type = DISPLAY_TYPE_EFI_FRAMEBUFFER;
  record->width = static_cast<uint16_t>(info->HorizontalResolution);
  record->height = static_cast<uint16_t>(info->VerticalResolution);
  record->base_low = static_cast<uint32_t>(mode->FrameBufferBase);
  record->base_high = static_cast<uint32_t>(mode->FrameBufferBase >> 32);
  record->fixed_one = 1;
  // A framebuffer at 0x480000000 is split into low 0x80000000 and high 4, and the flag marks the
  // high half as meaningful.
  uint32_t flags = record->base_high != 0 ? DISPLAY_FLAG_BASE_HIGH : 0;

  if (info->PixelFormat == efi::PixelBitMask) {
    const efi::EFI_PIXEL_BITMASK& m = info->PixelInformation;
    mask_to_pos_size(m.RedMask, &record->red_pos, &record->red_size);
    mask_to_pos_size(m.GreenMask, &record->green_pos, &record->green_size);
    mask_to_pos_size(m.BlueMask, &record->blue_pos, &record->blue_size);
    mask_to_pos_size(m.ReservedMask, &record->reserved_pos, &record->reserved_size);
    record->depth = static_cast<uint16_t>(record->red_size + record->green_size + record->blue_size +
                                          record->reserved_size);
    // Rows are measured by PixelsPerScanLine, which may exceed the visible width. With 5-6-5 masks
    // the depth is 16, so 1024 pixels per scan line give 1024 * 16 / 8 = 2048 bytes.
    record->line_length = static_cast<uint16_t>((info->PixelsPerScanLine * record->depth) >> 3);
  } else {
    // Both fixed formats use four bytes per pixel and differ only in which of red and blue sits in
    // the lowest byte.
    const bool rgb = info->PixelFormat == efi::PixelRedGreenBlueReserved8BitPerColor;
    record->red_size = 8;
    record->red_pos = rgb ? 0 : 16;
    record->green_size = 8;
    record->green_pos = 8;
    record->blue_size = 8;
    record->blue_pos = rgb ? 16 : 0;
    record->reserved_size = 8;
    record->reserved_pos = 24;
    record->depth = 32;
    record->line_length = static_cast<uint16_t>(info->PixelsPerScanLine * 4);
  }
  // Widened first because two uint16_t factors would multiply as signed int. A 7680-byte line
  // times 1080 rows gives 8294400 bytes.
  record->frame_size = uint32_t{record->line_length} * record->height;
  record->flags = flags | DISPLAY_FLAG_VALID;
}

}  // namespace

// Counts the span from the lowest to the highest bit used by any mask: 5-6-5 masks combine to
// 0xffff, giving 16. The masks are read only for PixelBitMask.
uint32_t bits_per_pixel_of(efi::EFI_GRAPHICS_PIXEL_FORMAT pixel_format, const efi::EFI_PIXEL_BITMASK* masks) {
  if (pixel_format != efi::PixelBitMask) return 32;
  const uint32_t m = masks->RedMask | masks->GreenMask | masks->BlueMask | masks->ReservedMask;
  if (m == 0) return 0;
  return highest_bit(m) + 1 - lowest_bit(m);
}

// An empty mask, common for the reserved channel, yields 0 and 0. Otherwise 0x07e0 gives position
// 5 and size 10 + 1 - 5 = 6.
void mask_to_pos_size(uint32_t mask, uint8_t* pos, uint8_t* size) {
  if (mask == 0) {
    *pos = 0;
    *size = 0;
    return;
  }
  *pos = static_cast<uint8_t>(lowest_bit(mask));
  *size = static_cast<uint8_t>(highest_bit(mask) + 1 - lowest_bit(mask));
}

// Writes *key only when a key press ends the wait; EFI_TIMEOUT means the timer fired first. Once
// created, the timer event is closed on every path.
efi::EFI_STATUS wait_key_or_timeout(uint32_t microseconds, efi::EFI_INPUT_KEY* key) {
  efi::EFI_SIMPLE_TEXT_INPUT_PROTOCOL* con_in = system_table->ConIn;
  if (con_in == nullptr) return efi::EFI_UNSUPPORTED;
  efi::EFI_BOOT_SERVICES* bs = system_table->BootServices;
  efi::EFI_EVENT timer = nullptr;
  efi::EFI_STATUS status = bs->CreateEvent(efi::EVT_TIMER, 0, nullptr, nullptr, &timer);
  if (status != efi::EFI_SUCCESS) return status;

  // The 64-bit widening keeps the product from wrapping for waits beyond about 429 seconds.
  status = bs->SetTimer(timer, efi::TimerRelative, uint64_t{microseconds} * 10);  // 100 ns units
  if (status == efi::EFI_SUCCESS) {
    // The order gives the index its meaning: 0 is the key, 1 the timer. WaitForEvent checks them
    // in order, so a key wins if both are ready.
    efi::EFI_EVENT events[2] = {con_in->WaitForKey, timer};
    efi::UINTN index = 0;
    status = bs->WaitForEvent(2, events, &index);
    if (status == efi::EFI_SUCCESS) status = index != 0 ? efi::EFI_TIMEOUT : con_in->ReadKeyStroke(con_in, key);
  }
  bs->CloseEvent(timer);
  return status;
}

display_info_record* new_display_info_table() {
  efi::EFI_BOOT_SERVICES* bs = system_table->BootServices;
  display_info_record* record = nullptr;
  // ACPI reclaim memory outlives boot services, so the kernel can still read the record after the
  // exit.
  if (bs->AllocatePool(efi::EfiACPIReclaimMemory, sizeof(display_info_record), reinterpret_cast<void**>(&record)) !=
      efi::EFI_SUCCESS)
    return nullptr;
  // Cleared before it is published, so the table lacks the valid flag until fill_record completes.
  __builtin_memset(record, 0, sizeof(*record));
  if (bs->InstallConfigurationTable(&ORVEK_DISPLAY_INFO_CONFIG_GUID, record) != efi::EFI_SUCCESS) {
    bs->FreePool(record);
    return nullptr;
  }
  return record;
}

void drop_display_info_table(display_info_record* record) {
  if (record == nullptr) return;
  efi::EFI_BOOT_SERVICES* bs = system_table->BootServices;
  // The table entry is removed before the memory is freed, so the firmware never lists a dangling
  // pointer. Null is accepted because run_boot_sequence calls this even when no record exists.
  bs->InstallConfigurationTable(&ORVEK_DISPLAY_INFO_CONFIG_GUID, nullptr);
  bs->FreePool(record);
}

// buffer_size is the byte count from the caller's LocateHandle probe. On an error the record stays
// installed and the caller must drop it.
efi::EFI_STATUS select_and_record_gop_mode(display_info_record* record, const efi::EFI_GUID* protocol_guid,
                                           uint32_t buffer_size) {
  efi::EFI_BOOT_SERVICES* bs = system_table->BootServices;
  efi::EFI_HANDLE* handles = nullptr;
  efi::EFI_STATUS status = bs->AllocatePool(efi::EfiLoaderData, buffer_size, reinterpret_cast<void**>(&handles));
  if (status != efi::EFI_SUCCESS) return status;

  efi::UINTN size = buffer_size;
  status = bs->LocateHandle(efi::ByProtocol, protocol_guid, nullptr, &size, handles);
  if (status != efi::EFI_SUCCESS) {
    bs->FreePool(handles);
    return status;
  }
  // Never walk past the buffer, whatever byte count the firmware reports.
  if (size > buffer_size) size = buffer_size;
  EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = choose_output(handles, size / sizeof(efi::EFI_HANDLE), protocol_guid);
  if (gop == nullptr) {
    bs->FreePool(handles);
    return efi::EFI_NOT_FOUND;
  }

  const uint32_t current = gop->Mode->Mode;
  uint32_t target = current;
  switch (graphics_request.kind) {
    case request_mode: target = mode_for_number(gop, current, graphics_request.mode_or_width); break;
    case request_resolution: target = mode_for_resolution(gop, current); break;
    case request_auto: target = largest_mode(gop, current); break;
    case request_list: list_modes(gop, current); break;
    default: break;
  }

  // Unchanged modes skip SetMode, which would clear the screen. A failed switch is only logged,
  // since the output still has a mode to describe.
  if (target != gop->Mode->Mode && gop->SetMode(gop, target) != efi::EFI_SUCCESS)
    stub_log(STUB_LOG_ERR "ERROR: Failed to set requested mode\n");

  // Read from gop->Mode after the switch, so the record describes the mode actually in effect
  // rather than the one requested.
  fill_record(record, gop->Mode);
  bs->FreePool(handles);
  return efi::EFI_SUCCESS;
}
