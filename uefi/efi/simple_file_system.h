// Simple file system and file protocols, and the file-information record
// that GetInfo fills (32-bit ARM layout).
#pragma once

#include "uefi/efi/types.h"

namespace efi {

// Lays out the path from a volume to a file's contents: OpenVolume yields the root directory, Open
// on it yields a file, and GetInfo and Read work on that file. Each opened handle, the root
// included, is released with its own Close.
constexpr EFI_GUID EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID = {
    0x964e5b22, 0x6459, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr EFI_GUID EFI_FILE_INFO_ID = {0x09576e92, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

constexpr UINT64 EFI_FILE_MODE_READ = 0x1;

struct EFI_FILE_PROTOCOL {
  UINT64 Revision;
  EFI_STATUS (*Open)(EFI_FILE_PROTOCOL*, EFI_FILE_PROTOCOL**, const CHAR16*, UINT64, UINT64);
  EFI_STATUS (*Close)(EFI_FILE_PROTOCOL*);
  EFI_STATUS (*Delete)(EFI_FILE_PROTOCOL*);
  // The size is in and out: capacity on entry, bytes delivered on return. Zero bytes with success
  // means end of file.
  EFI_STATUS (*Read)(EFI_FILE_PROTOCOL*, UINTN*, void*);
  EFI_STATUS (*Write)(EFI_FILE_PROTOCOL*, UINTN*, const void*);
  EFI_STATUS (*GetPosition)(EFI_FILE_PROTOCOL*, UINT64*);
  EFI_STATUS (*SetPosition)(EFI_FILE_PROTOCOL*, UINT64);
  EFI_STATUS (*GetInfo)(EFI_FILE_PROTOCOL*, const EFI_GUID*, UINTN*, void*);
  EFI_STATUS (*SetInfo)(EFI_FILE_PROTOCOL*, const EFI_GUID*, UINTN, void*);
  EFI_STATUS (*Flush)(EFI_FILE_PROTOCOL*);
};
static_assert(offsetof(EFI_FILE_PROTOCOL, Open) == 8 && offsetof(EFI_FILE_PROTOCOL, GetInfo) == 0x24);

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
  UINT64 Revision;
  EFI_STATUS (*OpenVolume)(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL*, EFI_FILE_PROTOCOL**);
};
static_assert(offsetof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, OpenVolume) == 8);

struct EFI_FILE_INFO {
  // Size counts this whole record including the name, whereas FileSize is the length of the file's
  // contents.
  UINT64 Size;
  UINT64 FileSize;
  UINT64 PhysicalSize;
  EFI_TIME CreateTime;
  EFI_TIME LastAccessTime;
  EFI_TIME ModificationTime;
  UINT64 Attribute;
  CHAR16 FileName[];
};
// Three UINT64 fields (24) plus three 16-byte times (48) plus Attribute (8) make 80, or 0x50. A
// GetInfo buffer needs room for the name beyond that.
static_assert(sizeof(EFI_TIME) == 16 && offsetof(EFI_FILE_INFO, FileName) == 0x50);

}  // namespace efi
