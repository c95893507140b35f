// The display description left for the kernel (configuration table under
// ORVEK_DISPLAY_INFO_CONFIG_GUID) and the helpers of the mode selection.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "uefi/efi/graphics_output.h"
#include "uefi/efi/types.h"

constexpr efi::EFI_GUID ORVEK_DISPLAY_INFO_CONFIG_GUID = {
    0xe03fc20a, 0x85dc, 0x406e, {0xb9, 0x0e, 0x4a, 0xb5, 0x02, 0x37, 0x1d, 0x95}};

constexpr uint8_t DISPLAY_TYPE_EFI_FRAMEBUFFER = 0x70;
constexpr uint32_t DISPLAY_FLAG_VALID = 1u << 0;
constexpr uint32_t DISPLAY_FLAG_BASE_HIGH = 1u << 1;

struct __attribute__((packed)) display_info_record {
  uint8_t zero0[15];
  uint8_t display_type;
  uint8_t zero1[2];
  uint16_t width;
  uint16_t height;
  uint16_t depth;
  uint32_t base_low;
  uint32_t frame_size;
  uint8_t zero2[4];
  uint16_t line_length;
  uint8_t red_size;
  uint8_t red_pos;
  uint8_t green_size;
  uint8_t green_pos;
  uint8_t blue_size;
  uint8_t blue_pos;
  uint8_t reserved_size;
  uint8_t reserved_pos;
  uint8_t zero3[4];
  uint16_t fixed_one;
  uint8_t zero4[2];
  uint32_t flags;
  uint32_t base_high;
  uint8_t zero5[2];
};
static_assert(sizeof(display_info_record) == 64);
static_assert(offsetof(display_info_record, display_type) == 0x0f);
static_assert(offsetof(display_info_record, width) == 0x12);
static_assert(offsetof(display_info_record, line_length) == 0x24);
static_assert(offsetof(display_info_record, fixed_one) == 0x32);
static_assert(offsetof(display_info_record, flags) == 0x36);
static_assert(offsetof(display_info_record, base_high) == 0x3a);

// Bits per pixel of a mode: 32 for every format but PixelBitMask, whose
// width spans the lowest to the highest set bit of all four masks.
uint32_t bits_per_pixel_of(efi::EFI_GRAPHICS_PIXEL_FORMAT pixel_format, const efi::EFI_PIXEL_BITMASK* masks);
// Position of the lowest set bit and the span up to the highest one.
void mask_to_pos_size(uint32_t mask, uint8_t* pos, uint8_t* size);
// Waits for a key on the console input, or until the timeout passes.
efi::EFI_STATUS wait_key_or_timeout(uint32_t microseconds, efi::EFI_INPUT_KEY* key);
