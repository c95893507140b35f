// EFI_GRAPHICS_OUTPUT_PROTOCOL and the console-output device tag.
#pragma once

#include "uefi/efi/types.h"

namespace efi {

// Gives the binary layout for reaching the firmware's framebuffer. From the protocol pointer, Mode
// leads to the current mode record, whose Info leads to the resolution, pixel layout and line
// pitch, while the framebuffer's address and size sit in the mode record itself. A successful
// SetMode can change all of these, so values read earlier must be read again.
constexpr EFI_GUID EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID = {
    0x9042a9de, 0x23dc, 0x4a38, {0x96, 0xfb, 0x7a, 0xde, 0xd0, 0x80, 0x51, 0x6a}};
// Tag protocol (no interface of its own) on the handles of the console output.
constexpr EFI_GUID EFI_CONSOLE_OUT_DEVICE_GUID = {
    0xd3b36f2c, 0xd551, 0x11d4, {0x9a, 0x46, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};

using EFI_GRAPHICS_PIXEL_FORMAT = INT32;
constexpr EFI_GRAPHICS_PIXEL_FORMAT PixelRedGreenBlueReserved8BitPerColor = 0;
constexpr EFI_GRAPHICS_PIXEL_FORMAT PixelBlueGreenRedReserved8BitPerColor = 1;
constexpr EFI_GRAPHICS_PIXEL_FORMAT PixelBitMask = 2;
// In this format the mode offers no linear framebuffer, so pixels go through Blt and
// FrameBufferBase is not usable.
constexpr EFI_GRAPHICS_PIXEL_FORMAT PixelBltOnly = 3;

struct EFI_PIXEL_BITMASK {
  UINT32 RedMask;
  UINT32 GreenMask;
  UINT32 BlueMask;
  UINT32 ReservedMask;
};

struct EFI_GRAPHICS_OUTPUT_MODE_INFORMATION {
  UINT32 Version;
  UINT32 HorizontalResolution;
  UINT32 VerticalResolution;
  EFI_GRAPHICS_PIXEL_FORMAT PixelFormat;
  // Meaningful only when PixelFormat is PixelBitMask.
  EFI_PIXEL_BITMASK PixelInformation;
  // Row pitch in pixels, which may exceed HorizontalResolution; step rows by this value, not by
  // the visible width.
  UINT32 PixelsPerScanLine;
};
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION) == 36);

struct EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE {
  UINT32 MaxMode;
  UINT32 Mode;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* Info;
  UINTN SizeOfInfo;
  EFI_PHYSICAL_ADDRESS FrameBufferBase;
  UINTN FrameBufferSize;
};
// Four 4-byte members end at 16, already a multiple of 8, so the 64-bit base needs no padding.
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferBase) == 16);

struct EFI_GRAPHICS_OUTPUT_PROTOCOL {
  EFI_STATUS (*QueryMode)(EFI_GRAPHICS_OUTPUT_PROTOCOL* This, UINT32 ModeNumber, UINTN* SizeOfInfo,
                          EFI_GRAPHICS_OUTPUT_MODE_INFORMATION** Info);
  EFI_STATUS (*SetMode)(EFI_GRAPHICS_OUTPUT_PROTOCOL* This, UINT32 ModeNumber);
  EFI_STATUS (*Blt)(EFI_GRAPHICS_OUTPUT_PROTOCOL* This, void* BltBuffer, UINT32 BltOperation, UINTN SourceX,
                    UINTN SourceY, UINTN DestinationX, UINTN DestinationY, UINTN Width, UINTN Height,
                    UINTN Delta);
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE* Mode;
};

}  // namespace efi
