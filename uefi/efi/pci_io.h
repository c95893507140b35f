// PCI I/O protocol (32-bit ARM layout). Only configuration-space access and
// GetLocation are called; the other members keep the layout.
#pragma once

#include "uefi/efi/types.h"

namespace efi {

// Describes the firmware's per-device PCI interface and the configuration-space values needed to
// recognise a device and stop its bus mastering. A caller reads the class word and command
// register through Pci and can identify the device with GetLocation. Since calls go through fixed
// slots, every member ahead of a used one must keep its size and place.
constexpr EFI_GUID EFI_PCI_IO_PROTOCOL_GUID = {
    0x4cf5b200, 0x68b8, 0x4ca5, {0x9e, 0xec, 0xb2, 0x3e, 0x3f, 0x50, 0x02, 0x9a}};

// Values run from 0 to 3 and select the size of one element; the UINTN count in an access is in
// these elements, not bytes.
enum EFI_PCI_IO_PROTOCOL_WIDTH : UINT32 {
  EfiPciIoWidthUint8,
  EfiPciIoWidthUint16,
  EfiPciIoWidthUint32,
  EfiPciIoWidthUint64,
};

struct EFI_PCI_IO_PROTOCOL;

struct EFI_PCI_IO_PROTOCOL_ACCESS {
  EFI_STATUS (*Read)(EFI_PCI_IO_PROTOCOL*, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINTN, void*);
  EFI_STATUS (*Write)(EFI_PCI_IO_PROTOCOL*, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINTN, void*);
};

// Unlike the Mem and Io accessors, these take no BAR index, and the offset is 32 bits wide.
struct EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS {
  EFI_STATUS (*Read)(EFI_PCI_IO_PROTOCOL*, EFI_PCI_IO_PROTOCOL_WIDTH, UINT32, UINTN, void*);
  EFI_STATUS (*Write)(EFI_PCI_IO_PROTOCOL*, EFI_PCI_IO_PROTOCOL_WIDTH, UINT32, UINTN, void*);
};

struct EFI_PCI_IO_PROTOCOL {
  EFI_STATUS (*PollMem)(EFI_PCI_IO_PROTOCOL*, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINT64, UINT64, UINT64,
                        UINT64*);
  EFI_STATUS (*PollIo)(EFI_PCI_IO_PROTOCOL*, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINT64, UINT64, UINT64,
                       UINT64*);
  EFI_PCI_IO_PROTOCOL_ACCESS Mem;
  EFI_PCI_IO_PROTOCOL_ACCESS Io;
  EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS Pci;
  EFI_STATUS (*CopyMem)(EFI_PCI_IO_PROTOCOL*, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINT8, UINT64, UINTN);
  EFI_STATUS (*Map)(EFI_PCI_IO_PROTOCOL*, UINT32, void*, UINTN*, EFI_PHYSICAL_ADDRESS*, void**);
  EFI_STATUS (*Unmap)(EFI_PCI_IO_PROTOCOL*, void*);
  EFI_STATUS (*AllocateBuffer)(EFI_PCI_IO_PROTOCOL*, EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN, void**, UINT64);
  EFI_STATUS (*FreeBuffer)(EFI_PCI_IO_PROTOCOL*, UINTN, void*);
  EFI_STATUS (*Flush)(EFI_PCI_IO_PROTOCOL*);
  EFI_STATUS (*GetLocation)(EFI_PCI_IO_PROTOCOL*, UINTN*, UINTN*, UINTN*, UINTN*);
  EFI_STATUS (*Attributes)(EFI_PCI_IO_PROTOCOL*, UINT32, UINT64, UINT64*);
  EFI_STATUS (*GetBarAttributes)(EFI_PCI_IO_PROTOCOL*, UINT8, UINT64*, void**);
  EFI_STATUS (*SetBarAttributes)(EFI_PCI_IO_PROTOCOL*, UINT64, UINT8, UINT64*, UINT64*);
  UINT64 RomSize;
  void* RomImage;
};
// Two poll pointers take 8 bytes and the Mem and Io pairs 16 more, giving Pci at 24. Its pair and
// six further pointers put GetLocation at 56.
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Pci) == 24 && offsetof(EFI_PCI_IO_PROTOCOL, GetLocation) == 56 &&
              offsetof(EFI_PCI_IO_PROTOCOL, RomSize) == 72);

// Configuration-space registers the bus-master stop reads and writes.
constexpr UINT32 PCI_COMMAND_OFFSET = 0x04;
// Bit 2 of the 16-bit command register. Change it by read, mask and write back so the other enable
// bits survive.
constexpr UINT16 PCI_COMMAND_BUS_MASTER = 0x0004;
constexpr UINT32 PCI_CLASS_WORD_OFFSET = 0x0a;  // sub-class in the low byte, base class in the high
constexpr UINT16 PCI_CLASS_DISPLAY_VGA = 0x0300;
// As a 16-bit read at 0x0a this is base class 0x06 and sub-class 0x04.
constexpr UINT16 PCI_CLASS_BRIDGE_P2P = 0x0604;

}  // namespace efi
