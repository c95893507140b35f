// The fake firmware's own behaviour, where a wrong fake would hide faults in
// the code tested against it.
#include <string.h>

#include <gtest/gtest.h>

#include "fake/firmware.h"
#include "fake/handover.h"
#include "fake/tcg2.h"
#include "uefi/efi/graphics_output.h"
#include "uefi/efi/guids.h"

using namespace efi;

namespace {

// The tests call the fake firmware through the same service tables that the code under test uses,
// then check the records it keeps: calls, allocations, flags and virtual time. Each test builds
// its own Firmware, and only one may be alive at a time because the services act on a global
// current object. read_map fetches the memory map into a Map, and desc finds an entry in it by the
// reported stride. The order of calls matters, since a successful allocation makes an earlier map
// key stale and failure rules can count calls.
struct Map {
  UINTN size = 0, key = 0, dsize = 0;
  UINT32 ver = 0;
  std::vector<uint8_t> buf;
};

// The first call passes size 0 to learn the size needed, so EFI_BUFFER_TOO_SMALL is the expected
// answer. A rule on the nth GetMemoryMap must count this helper as two calls.
Map read_map(fake::Firmware& fw) {
  Map m;
  EXPECT_EQ(fw.bs()->GetMemoryMap(&m.size, nullptr, &m.key, &m.dsize, &m.ver), EFI_BUFFER_TOO_SMALL);
  m.buf.resize(m.size);
  EXPECT_EQ(fw.bs()->GetMemoryMap(&m.size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(m.buf.data()), &m.key,
                                  &m.dsize, &m.ver),
            EFI_SUCCESS);
  return m;
}

// Steps by the reported descriptor size and not by sizeof, since firmware may use larger entries
// than the struct. The pointer is valid as long as m.buf is.
const EFI_MEMORY_DESCRIPTOR* desc(const Map& m, size_t i) {
  return reinterpret_cast<const EFI_MEMORY_DESCRIPTOR*>(m.buf.data() + i * m.dsize);
}

}  // namespace

TEST(FakeFirmware, PagesAreRealMemoryAndShowInTheMap) {
  fake::Firmware fw;
  fw.set_memory_map({{EfiConventionalMemory, 0x90000000, 0x100}, {EfiBootServicesData, 0x90100000, 0x10}});

  EFI_PHYSICAL_ADDRESS a = 0x9003ffff;  // top-down below the limit
  // The limit names the last usable byte: 0x9003ffff + 1 is 0x90040000, and four pages (0x4000)
  // below that is 0x9003c000.
  ASSERT_EQ(fw.bs()->AllocatePages(AllocateMaxAddress, EfiLoaderData, 4, &a), EFI_SUCCESS);
  EXPECT_EQ(a, 0x9003c000u);
  ASSERT_TRUE(fw.backed(a, 4 * 4096));
  // Writing shows that the pages are really mapped; addresses that existed only in the records
  // would crash here.
  memset(reinterpret_cast<void*>(static_cast<uintptr_t>(a)), 0x5a, 4 * 4096);

  EFI_PHYSICAL_ADDRESS fixed = 0x90000000;
  ASSERT_EQ(fw.bs()->AllocatePages(AllocateAddress, EfiLoaderData, 2, &fixed), EFI_SUCCESS);
  EFI_PHYSICAL_ADDRESS taken = 0x90001000;
  // The two fixed pages cover 0x90000000 to 0x90001fff, so the page at 0x90001000 is already
  // taken.
  EXPECT_EQ(fw.bs()->AllocatePages(AllocateAddress, EfiLoaderData, 1, &taken), EFI_NOT_FOUND);

  Map m = read_map(fw);
  EXPECT_EQ(m.dsize, 48u);
  ASSERT_EQ(m.size / m.dsize, 5u);  // loader 2 | free | loader 4 | free | bs data
  EXPECT_EQ(desc(m, 0)->Type, EfiLoaderData);
  EXPECT_EQ(desc(m, 0)->NumberOfPages, 2u);
  EXPECT_EQ(desc(m, 2)->PhysicalStart, 0x9003c000u);

  // Partial frees are allowed; freeing what was not handed out is not.
  EXPECT_EQ(fw.bs()->FreePages(a, 1), EFI_SUCCESS);
  // This page lies in the map but was not allocated, so the call counts as a bad free.
  EXPECT_EQ(fw.bs()->FreePages(0x90080000, 1), EFI_NOT_FOUND);
  EXPECT_EQ(fw.bad_frees, 1u);
  ASSERT_EQ(fw.page_allocations().size(), 2u);
  EXPECT_EQ(fw.page_allocations()[1].pages, 3u);
  EXPECT_EQ(fw.bs()->AllocatePages(AllocateAnyPages, EfiLoaderData, 0, &a), EFI_INVALID_PARAMETER);
}

TEST(FakeFirmware, ExitBootServicesChecksTheKeyAndFlagsMemoryChanges) {
  fake::Firmware fw;
  Map m = read_map(fw);
  void* p;
  // The allocation moves the map key on, which makes m.key stale. The fake also names the memory
  // calls made since it handed out that key.
  ASSERT_EQ(fw.bs()->AllocatePool(EfiLoaderData, 16, &p), EFI_SUCCESS);
  EXPECT_EQ(fw.bs()->ExitBootServices(fw.image_handle(), m.key), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(fw.memory_changed_before_exit);
  EXPECT_EQ(fw.memory_calls_before_exit, std::vector<std::string>{"AllocatePool"});

  // read_map has used calls 1 and 2, so the rule hits the second of the two calls below.
  fake::Firmware::Rule& r = fw.fail_nth("GetMemoryMap", 4, EFI_DEVICE_ERROR);
  // One exit will fail even with a current key, as on firmware that changes the map during the
  // call.
  fw.stale_exits = 1;
  // The fake sets this flag but doesn't clear it, so it is reset by hand before the second round.
  fw.memory_changed_before_exit = false;
  UINTN size = m.buf.size();
  auto* buf = reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(m.buf.data());
  fw.bs()->GetMemoryMap(&size, buf, &m.key, &m.dsize, &m.ver);  // the 3rd call
  // The call writes the used size back, so the buffer's capacity is put in again before each try.
  size = m.buf.size();
  EXPECT_EQ(fw.bs()->GetMemoryMap(&size, buf, &m.key, &m.dsize, &m.ver), EFI_DEVICE_ERROR);
  EXPECT_EQ(r.fired, 1);
  m = read_map(fw);
  // read_map gave m a new buffer, so the old pointer can't be used any more.
  buf = reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(m.buf.data());
  EXPECT_EQ(fw.bs()->ExitBootServices(fw.image_handle(), m.key), EFI_INVALID_PARAMETER);  // scripted stale key
  // The refusal was scripted and no memory call came in between, so nothing is reported.
  EXPECT_FALSE(fw.memory_changed_before_exit);
  size = m.buf.size();
  ASSERT_EQ(fw.bs()->GetMemoryMap(&size, buf, &m.key, &m.dsize, &m.ver), EFI_SUCCESS);
  EXPECT_EQ(fw.bs()->ExitBootServices(fw.image_handle(), m.key), EFI_SUCCESS);
  EXPECT_TRUE(fw.boot_services_exited);
  // Called after the exit on purpose: the fake still serves it and marks the record.
  fw.bs()->FreePool(p);
  EXPECT_TRUE(fw.last("FreePool")->after_exit);
}

TEST(FakeFirmware, FailureRulesByOrderAndPredicate) {
  fake::Firmware fw;
  // args holds the call's arguments in order, so args[0] is the memory type. The last argument
  // lets the rule fire once.
  fw.fail_when(
      "AllocatePool", [](const fake::Call& c) { return c.args[0] == EfiACPIReclaimMemory; }, EFI_OUT_OF_RESOURCES, 1);
  void* p = nullptr;
  EXPECT_EQ(fw.bs()->AllocatePool(EfiLoaderData, 8, &p), EFI_SUCCESS);
  EXPECT_EQ(fw.bs()->AllocatePool(EfiACPIReclaimMemory, 8, &p), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(fw.last("AllocatePool")->injected);
  EXPECT_EQ(fw.bs()->AllocatePool(EfiACPIReclaimMemory, 8, &p), EFI_SUCCESS);  // fired once only
  // The injected failure ran no allocation, so three calls left two blocks.
  EXPECT_EQ(fw.pool_blocks().size(), 2u);
  EXPECT_EQ(fw.pool_block(p)->memory_type, EfiACPIReclaimMemory);
}

TEST(FakeFirmware, ConfigurationTablesAndProtocols) {
  fake::Firmware fw;
  int a, b;
  EXPECT_EQ(fw.bs()->InstallConfigurationTable(&ORVEK_CPU_STATE_CONFIG_GUID, &a), EFI_SUCCESS);
  EXPECT_EQ(fw.bs()->InstallConfigurationTable(&ORVEK_MEMRESERVE_CONFIG_GUID, &b), EFI_SUCCESS);
  ASSERT_EQ(fw.st()->NumberOfTableEntries, 2u);
  EXPECT_EQ(fw.st()->ConfigurationTable[1].VendorTable, &b);
  // A null table removes the entry, so a second removal finds nothing.
  EXPECT_EQ(fw.bs()->InstallConfigurationTable(&ORVEK_CPU_STATE_CONFIG_GUID, nullptr), EFI_SUCCESS);
  EXPECT_EQ(fw.bs()->InstallConfigurationTable(&ORVEK_CPU_STATE_CONFIG_GUID, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(fw.config_table(ORVEK_MEMRESERVE_CONFIG_GUID), &b);
  EXPECT_EQ(fw.st()->NumberOfTableEntries, 1u);

  void* li = nullptr;
  EXPECT_EQ(fw.bs()->HandleProtocol(fw.image_handle(), &EFI_LOADED_IMAGE_PROTOCOL_GUID, &li), EFI_SUCCESS);
  EXPECT_EQ(li, fw.loaded_image());
  EXPECT_EQ(fw.bs()->HandleProtocol(fw.image_handle(), &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &li), EFI_UNSUPPORTED);

  UINTN size = 0;
  // No match is reported as EFI_NOT_FOUND even with size 0, so it can't be mistaken for a short
  // buffer.
  EXPECT_EQ(fw.bs()->LocateHandle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &size, nullptr),
            EFI_NOT_FOUND);
  fw.install_protocol(nullptr, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &a);
  fw.install_protocol(nullptr, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &b);
  EXPECT_EQ(fw.bs()->LocateHandle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &size, nullptr),
            EFI_BUFFER_TOO_SMALL);
  // Two handles of 4 bytes each on the 32-bit target.
  EXPECT_EQ(size, 8u);
  void* first = nullptr;
  EXPECT_EQ(fw.bs()->LocateProtocol(&EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &first), EFI_SUCCESS);
  EXPECT_EQ(first, &a);

  // A tag protocol carries no interface; it is still found.
  EFI_HANDLE tagged = fw.install_protocol(nullptr, EFI_CONSOLE_OUT_DEVICE_GUID, nullptr);
  // Starts as non-null, so that the null checked below must have been written by the call.
  li = &a;
  EXPECT_EQ(fw.bs()->HandleProtocol(tagged, &EFI_CONSOLE_OUT_DEVICE_GUID, &li), EFI_SUCCESS);
  EXPECT_EQ(li, nullptr);
  EXPECT_EQ(fw.bs()->HandleProtocol(fw.image_handle(), &EFI_CONSOLE_OUT_DEVICE_GUID, &li), EFI_UNSUPPORTED);
  size = 0;
  EXPECT_EQ(fw.bs()->LocateHandle(ByProtocol, &EFI_CONSOLE_OUT_DEVICE_GUID, nullptr, &size, nullptr),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 4u);
  first = &a;
  EXPECT_EQ(fw.bs()->LocateProtocol(&EFI_CONSOLE_OUT_DEVICE_GUID, nullptr, &first), EFI_SUCCESS);
  EXPECT_EQ(first, nullptr);
}

TEST(FakeFirmware, LocateDevicePathTakesTheLongestPrefix) {
  fake::Firmware fw;
  // Two nodes (vendor-ish, 8 bytes each) then the end node.
  uint8_t root[] = {1, 4, 8, 0, 'a', 'b', 'c', 'd', 0x7f, 0xff, 4, 0};
  uint8_t full[] = {1, 4, 8, 0, 'a', 'b', 'c', 'd', 4, 4, 8, 0, 'f', 'i', 'l', 'e', 0x7f, 0xff, 4, 0};
  static const EFI_GUID kFs = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  int fs;
  EFI_HANDLE h = fw.install_protocol(nullptr, EFI_DEVICE_PATH_PROTOCOL_GUID, root);
  // Both protocols go on one handle, because the search considers only handles that carry the
  // wanted one.
  fw.install_protocol(h, kFs, &fs);
  auto* dp = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(full);
  EFI_HANDLE found = nullptr;
  ASSERT_EQ(fw.bs()->LocateDevicePath(&kFs, &dp, &found), EFI_SUCCESS);
  EXPECT_EQ(found, h);
  // The one matching node is 8 bytes long, so the rest begins at the file node.
  EXPECT_EQ(reinterpret_cast<uint8_t*>(dp), full + 8);
}

TEST(FakeFirmware, WaitsAdvanceVirtualTimeAndKeysArriveOnTime) {
  fake::Firmware fw;
  EFI_EVENT timer;
  ASSERT_EQ(fw.bs()->CreateEvent(EVT_TIMER, 8, nullptr, nullptr, &timer), EFI_SUCCESS);
  ASSERT_EQ(fw.bs()->SetTimer(timer, TimerRelative, 100000000), EFI_SUCCESS);  // 10 s
  fw.push_key(0, u'x', 30000000);                                              // at 3 s
  EFI_EVENT evs[2] = {fw.st()->ConIn->WaitForKey, timer};
  UINTN idx = 9;
  // The key at 3 s is due before the timer at 10 s, so virtual time stops at 30000000.
  ASSERT_EQ(fw.bs()->WaitForEvent(2, evs, &idx), EFI_SUCCESS);
  EXPECT_EQ(idx, 0u);
  EXPECT_EQ(fw.now_100ns, 30000000u);
  EFI_INPUT_KEY k;
  // Reading takes the key off the queue; if it stayed, the next wait would return for it at once.
  EXPECT_EQ(fw.st()->ConIn->ReadKeyStroke(fw.st()->ConIn, &k), EFI_SUCCESS);
  EXPECT_EQ(k.UnicodeChar, u'x');
  ASSERT_EQ(fw.bs()->WaitForEvent(2, evs, &idx), EFI_SUCCESS);
  EXPECT_EQ(idx, 1u);
  EXPECT_EQ(fw.now_100ns, 100000000u);
  EXPECT_EQ(fw.bs()->WaitForEvent(1, evs, &idx), EFI_NOT_READY);  // would block for ever
}

TEST(FakeFirmware, VariablesConsoleAndHandover) {
  fake::Firmware fw;
  fw.set_variable(u"SecureBoot", {0x8be4df61, 0x93ca, 0x11d2, {0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c}}, 6,
                  {1});
  EFI_GUID global = {0x8be4df61, 0x93ca, 0x11d2, {0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c}};
  UINTN size = 0;
  uint8_t v = 0;
  EXPECT_EQ(fw.rt()->GetVariable(u"SecureBoot", &global, nullptr, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 1u);
  EXPECT_EQ(fw.rt()->GetVariable(u"SecureBoot", &global, nullptr, &size, &v), EFI_SUCCESS);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(fw.last("GetVariable")->text, "SecureBoot");
  EXPECT_EQ(fw.rt()->SetVariable(u"SecureBoot", &global, 0, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(fw.variable(u"SecureBoot", global), nullptr);

  // U+00E9 becomes the two bytes 0xc3 0xa9 in UTF-8.
  fw.st()->ConOut->OutputString(fw.st()->ConOut, u"caf\u00e9\r\n");
  EXPECT_EQ(fw.conout_calls.size(), 1u);
  EXPECT_EQ(fw.conout_utf8(), "caf\xc3\xa9\r\n");

  // Nothing hands tpm to fw, yet its protocol is found below: building it installs it, so fw must
  // already be alive.
  fake::Tcg2 tpm;
  void* found = nullptr;
  EXPECT_EQ(fw.bs()->LocateProtocol(&EFI_TCG2_PROTOCOL_GUID, nullptr, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &tpm.proto);

  fake::Handover h = fake::run_to_handover([] { uefi_handover_entry(0x80208000, 0x81000000, 0x1234); });
  EXPECT_TRUE(h.entered);
  EXPECT_EQ(h.kernel_destination, 0x80208000u);
  EXPECT_EQ(h.dtb_size, 0x1234u);
  // A function that returns without a handover leaves entered false.
  EXPECT_FALSE(fake::run_to_handover([] {}).entered);
}
