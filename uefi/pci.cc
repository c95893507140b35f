// PCI bus-master stop. Devices behind a bridge lose their drivers first (so
// no driver re-enables DMA), then every PCI-to-PCI bridge stops forwarding
// bus-master cycles. A display controller stays connected so the console
// keeps working until the exit.
#include "uefi/pci.h"

#include "uefi/efi/pci_io.h"
#include "uefi/stub.h"

namespace {

// Takes one list of the PCI I/O handles and walks it twice, first detaching drivers, then clearing
// the bus-master bit of bridges. The protocol is looked up afresh in each pass, and a handle
// without it is skipped. The work is best effort: trouble with one device does not keep the others
// from being handled, and the caller gets no status.
efi::EFI_PCI_IO_PROTOCOL* pci_io_of(efi::EFI_HANDLE handle) {
  void* interface = nullptr;
  if (system_table->BootServices->HandleProtocol(handle, &efi::EFI_PCI_IO_PROTOCOL_GUID, &interface) !=
      efi::EFI_SUCCESS)
    return nullptr;
  return static_cast<efi::EFI_PCI_IO_PROTOCOL*>(interface);
}

bool read_config16(efi::EFI_PCI_IO_PROTOCOL* pci, uint32_t offset, uint16_t* value) {
  return pci->Pci.Read(pci, efi::EfiPciIoWidthUint16, offset, 1, value) == efi::EFI_SUCCESS;
}

// An unreadable location or class counts as false, which leaves the device's drivers connected.
// Bus 0 is taken as lying behind no bridge.
bool behind_bridge_and_not_vga(efi::EFI_PCI_IO_PROTOCOL* pci) {
  efi::UINTN segment, bus, device, function;
  if (pci->GetLocation(pci, &segment, &bus, &device, &function) != efi::EFI_SUCCESS) return false;
  if (bus == 0) return false;
  uint16_t class_word;
  if (!read_config16(pci, efi::PCI_CLASS_WORD_OFFSET, &class_word)) return false;
  return class_word != efi::PCI_CLASS_DISPLAY_VGA;
}

void clear_bridge_bus_master(efi::EFI_PCI_IO_PROTOCOL* pci) {
  uint16_t class_word, command;
  if (!read_config16(pci, efi::PCI_CLASS_WORD_OFFSET, &class_word) || class_word != efi::PCI_CLASS_BRIDGE_P2P)
    return;
  if (!read_config16(pci, efi::PCI_COMMAND_OFFSET, &command) || (command & efi::PCI_COMMAND_BUS_MASTER) == 0)
    return;
  // The other command bits must survive the write: 0x0007 becomes 0x0003, so I/O and memory
  // decoding stay on.
  command = static_cast<uint16_t>(command & ~efi::PCI_COMMAND_BUS_MASTER);
  if (pci->Pci.Write(pci, efi::EfiPciIoWidthUint16, efi::PCI_COMMAND_OFFSET, 1, &command) != efi::EFI_SUCCESS)
    stub_log(STUB_LOG_ERR "ERROR: Failed to disable PCI busmastering\n");
}

}  // namespace

void stop_pci_bridge_dma() {
  efi::EFI_BOOT_SERVICES* bs = system_table->BootServices;
  efi::UINTN size = 0;
  efi::EFI_STATUS status = bs->LocateHandle(efi::ByProtocol, &efi::EFI_PCI_IO_PROTOCOL_GUID, nullptr, &size, nullptr);
  if (status == efi::EFI_SUCCESS || status == efi::EFI_NOT_FOUND) return;  // no PCI device at all
  if (status != efi::EFI_BUFFER_TOO_SMALL) {
    stub_log(STUB_LOG_ERR "ERROR: Failed to locate PCI I/O handles'\n");
    return;
  }

  void* pool = nullptr;
  if (bs->AllocatePool(efi::EfiLoaderData, size, &pool) != efi::EFI_SUCCESS) {
    stub_log(STUB_LOG_ERR "ERROR: Failed to allocate memory for 'pci_handle'\n");
    return;
  }
  efi::EFI_HANDLE* pci_handle = static_cast<efi::EFI_HANDLE*>(pool);
  const efi::UINTN buffer_size = size;
  if (bs->LocateHandle(efi::ByProtocol, &efi::EFI_PCI_IO_PROTOCOL_GUID, nullptr, &size, pci_handle) !=
      efi::EFI_SUCCESS) {
    stub_log(STUB_LOG_ERR "ERROR: Failed to locate PCI I/O handles'\n");
    bs->FreePool(pool);
    return;
  }
  // Never walk past the buffer, whatever byte count the firmware reports.
  if (size > buffer_size) size = buffer_size;
  const uint32_t count = size / sizeof(efi::EFI_HANDLE);

  for (uint32_t i = 0; i < count; ++i) {
    efi::EFI_PCI_IO_PROTOCOL* pci = pci_io_of(pci_handle[i]);
    if (pci != nullptr && behind_bridge_and_not_vga(pci)) bs->DisconnectController(pci_handle[i], nullptr, nullptr);
  }
  for (uint32_t i = 0; i < count; ++i) {
    efi::EFI_PCI_IO_PROTOCOL* pci = pci_io_of(pci_handle[i]);
    if (pci != nullptr) clear_bridge_bus_master(pci);
  }
  bs->FreePool(pool);
}
