// The PCI bus-master stop over fake PCI I/O devices.
#include <gtest/gtest.h>
#include <string.h>

#include "fake/firmware.h"
#include "uefi/efi/pci_io.h"
#include "uefi/pci.h"
#include "uefi/stub.h"

namespace {

struct Device {
  efi::EFI_PCI_IO_PROTOCOL proto;  // first
  uint32_t bus;
  uint16_t class_word;
  uint16_t command;
  efi::EFI_HANDLE handle = nullptr;
  int command_writes = 0;
};

Device* dev(efi::EFI_PCI_IO_PROTOCOL* p) { return reinterpret_cast<Device*>(p); }

efi::EFI_STATUS ConfigRead(efi::EFI_PCI_IO_PROTOCOL* p, efi::EFI_PCI_IO_PROTOCOL_WIDTH width, uint32_t offset,
                           efi::UINTN count, void* buffer) {
  return fake::current().serve("PciIo.Pci.Read", {width, offset, count, dev(p)->bus}, [&](fake::Call&) {
    if (width != efi::EfiPciIoWidthUint16 || count != 1) return efi::EFI_INVALID_PARAMETER;
    uint16_t v = offset == efi::PCI_CLASS_WORD_OFFSET ? dev(p)->class_word
                 : offset == efi::PCI_COMMAND_OFFSET  ? dev(p)->command
                                                      : 0xffff;
    memcpy(buffer, &v, 2);
    return efi::EFI_SUCCESS;
  });
}

efi::EFI_STATUS ConfigWrite(efi::EFI_PCI_IO_PROTOCOL* p, efi::EFI_PCI_IO_PROTOCOL_WIDTH width, uint32_t offset,
                            efi::UINTN count, void* buffer) {
  uint16_t v;
  memcpy(&v, buffer, 2);
  return fake::current().serve("PciIo.Pci.Write", {width, offset, count, v, dev(p)->bus}, [&](fake::Call&) {
    if (width != efi::EfiPciIoWidthUint16 || count != 1 || offset != efi::PCI_COMMAND_OFFSET)
      return efi::EFI_INVALID_PARAMETER;
    dev(p)->command = v;
    ++dev(p)->command_writes;
    return efi::EFI_SUCCESS;
  });
}

efi::EFI_STATUS GetLocation(efi::EFI_PCI_IO_PROTOCOL* p, efi::UINTN* seg, efi::UINTN* bus, efi::UINTN* d,
                            efi::UINTN* fn) {
  return fake::current().serve("PciIo.GetLocation", {dev(p)->bus}, [&](fake::Call&) {
    *seg = 0;
    *bus = dev(p)->bus;
    *d = 1;
    *fn = 0;
    return efi::EFI_SUCCESS;
  });
}

class PciTest : public ::testing::Test {
 protected:
  fake::Firmware fw;
  std::vector<std::unique_ptr<Device>> devices;

  void SetUp() override { fake::use(fw); }

  Device& add(uint32_t bus, uint16_t class_word, uint16_t command) {
    auto d = std::make_unique<Device>();
    memset(&d->proto, 0, sizeof(d->proto));
    d->proto.Pci.Read = ConfigRead;
    d->proto.Pci.Write = ConfigWrite;
    d->proto.GetLocation = GetLocation;
    d->bus = bus;
    d->class_word = class_word;
    d->command = command;
    d->handle = fw.install_protocol(fw.new_handle(), efi::EFI_PCI_IO_PROTOCOL_GUID, &d->proto);
    devices.push_back(std::move(d));
    return *devices.back();
  }

  std::vector<efi::EFI_HANDLE> disconnected() {
    std::vector<efi::EFI_HANDLE> v;
    for (auto* c : fw.calls_of("DisconnectController")) {
      EXPECT_EQ(c->args[1], 0u);  // every driver
      EXPECT_EQ(c->args[2], 0u);  // every child
      v.push_back(reinterpret_cast<efi::EFI_HANDLE>(static_cast<uintptr_t>(c->args[0])));
    }
    return v;
  }
};

TEST_F(PciTest, NoPciDevicesIsSilent) {
  stop_pci_bridge_dma();
  EXPECT_EQ(fw.count("LocateHandle"), 1);
  EXPECT_EQ(fw.count("AllocatePool"), 0);
  EXPECT_EQ(fw.conout_utf8(), "");
}

TEST_F(PciTest, DevicesBehindBridgesAreDisconnectedAndBridgesStopBusMastering) {
  Device& host_bridge = add(0, 0x0600, 0x0007);
  Device& root_port = add(0, 0x0604, 0x0007);    // bus 0: never disconnected, still cleared
  Device& nic = add(1, 0x0200, 0x0007);          // behind the port: disconnected
  Device& vga = add(1, 0x0300, 0x0007);          // VGA stays connected
  Device& other_display = add(1, 0x0380, 0x0007);
  Device& inner_bridge = add(1, 0x0604, 0x0007);  // disconnected, then cleared
  Device& quiet_bridge = add(2, 0x0604, 0x0003);  // already clear: not written
  stop_pci_bridge_dma();

  EXPECT_EQ(disconnected(), (std::vector<efi::EFI_HANDLE>{nic.handle, other_display.handle, inner_bridge.handle,
                                                          quiet_bridge.handle}));
  EXPECT_EQ(root_port.command, 0x0003);
  EXPECT_EQ(inner_bridge.command, 0x0003);
  EXPECT_EQ(quiet_bridge.command_writes, 0);
  EXPECT_EQ(host_bridge.command_writes + nic.command_writes + vga.command_writes + other_display.command_writes, 0);
  // Every disconnect comes before the first bridge write.
  auto names = fw.call_names();
  size_t last_disconnect = 0, first_write = names.size();
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == "DisconnectController") last_disconnect = i;
    if (names[i] == "PciIo.Pci.Write" && first_write == names.size()) first_write = i;
  }
  EXPECT_LT(last_disconnect, first_write);
  EXPECT_EQ(fw.count("FreePool"), 1);
  EXPECT_EQ(fw.pool_blocks().size(), 0u);
  EXPECT_EQ(fw.conout_utf8(), "");
}

TEST_F(PciTest, FailuresSkipOneDeviceOrEndTheWalk) {
  Device& a = add(0, 0x0604, 0x0007);
  Device& b = add(0, 0x0604, 0x0007);
  Device& c = add(3, 0x0604, 0x0006);
  // The first bridge's write fails: reported once, the others still handled.
  fw.fail_nth("PciIo.Pci.Write", 1, efi::EFI_DEVICE_ERROR);
  // GetLocation of the third fails: it is not disconnected, but still cleared.
  fw.fail_when("PciIo.GetLocation", [](const fake::Call& call) { return call.args[0] == 3; }, efi::EFI_DEVICE_ERROR);
  stop_pci_bridge_dma();
  EXPECT_EQ(a.command, 0x0007);
  EXPECT_EQ(b.command, 0x0003);
  EXPECT_EQ(c.command, 0x0002);
  EXPECT_TRUE(disconnected().empty());
  EXPECT_EQ(fw.conout_utf8(), "EFI stub: ERROR: Failed to disable PCI busmastering\r\n");
}

TEST_F(PciTest, HandleBufferFailures) {
  add(1, 0x0200, 0x0007);
  struct Case {
    const char* call;
    uint32_t nth;
    const char* message;
    int frees;
  } cases[] = {
      {"LocateHandle", 1, "EFI stub: ERROR: Failed to locate PCI I/O handles'\r\n", 0},
      {"AllocatePool", 1, "EFI stub: ERROR: Failed to allocate memory for 'pci_handle'\r\n", 0},
      {"LocateHandle", 2, "EFI stub: ERROR: Failed to locate PCI I/O handles'\r\n", 1},
  };
  for (const auto& c : cases) {
    fw.clear_log();
    fw.clear_conout();
    fw.fail_nth(c.call, c.nth, efi::EFI_DEVICE_ERROR).times = 1;
    stop_pci_bridge_dma();
    EXPECT_EQ(fw.conout_utf8(), c.message) << c.call << c.nth;
    EXPECT_EQ(fw.count("FreePool"), c.frees) << c.call << c.nth;
    EXPECT_EQ(fw.count("DisconnectController"), 0) << c.call << c.nth;
    EXPECT_EQ(fw.pool_blocks().size(), 0u);
  }
}

// A firmware whose second LocateHandle reports 64 bytes more than the
// buffer it was given: only the handles that fit are walked.
decltype(efi::EFI_BOOT_SERVICES::LocateHandle) real_locate_handle = nullptr;
efi::EFI_STATUS LocateHandleOverReporting(efi::EFI_LOCATE_SEARCH_TYPE type, const efi::EFI_GUID* guid, void* key,
                                          efi::UINTN* size, efi::EFI_HANDLE* buffer) {
  efi::EFI_STATUS status = real_locate_handle(type, guid, key, size, buffer);
  if (status == efi::EFI_SUCCESS && buffer != nullptr) *size += 64;
  return status;
}

TEST_F(PciTest, HandleCountIsBoundedByTheBuffer) {
  Device& port = add(0, 0x0604, 0x0007);
  Device& nic = add(1, 0x0200, 0x0007);
  real_locate_handle = fw.bs()->LocateHandle;
  fw.bs()->LocateHandle = LocateHandleOverReporting;
  stop_pci_bridge_dma();
  EXPECT_EQ(fw.count("HandleProtocol"), 4);  // two handles, two passes
  EXPECT_EQ(disconnected(), (std::vector<efi::EFI_HANDLE>{nic.handle}));
  EXPECT_EQ(port.command, 0x0003);
  EXPECT_EQ(fw.pool_blocks().size(), 0u);
}

}  // namespace
