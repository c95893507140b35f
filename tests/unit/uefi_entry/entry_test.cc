// The PE entry and the boot sequence, with the later steps as recording
// stand-ins: order, arguments, messages, statuses and releases.
#include <string.h>

#include <algorithm>

#include "fake/cpu_regs.h"
#include "fake/handover.h"
#include "steps_standin.h"
#include "test_support.h"
#include "uefi/efi/graphics_output.h"
#include "uefi/efi/guids.h"

namespace {

class Entry : public StubTest {
 protected:
  Entry() {
    standin::reset();
    fw.set_load_options(u"root=/dev/vda");
  }
  efi::EFI_STATUS start() { return uefi_app_start(fw.image_handle(), fw.st()); }

  // Only memory the kernel is meant to keep may still be allocated.
  void expect_window_released() {
    // One failure is reported per leftover allocation and the test carries on, so a leak shows its
    // address without hiding later checks.
    for (const fake::PageAllocation& a : fw.page_allocations()) ADD_FAILURE() << "pages left at " << a.start;
  }
};

using standin::steps;

TEST_F(Entry, WrongSignatureReturnsAtOnceAndSilently) {
  // One value differs in bit 0 and the other in bit 40, so a comparison of just the low or just
  // the high 32 bits would let one of them through.
  for (uint64_t bad : {efi::EFI_SYSTEM_TABLE_SIGNATURE ^ 1, efi::EFI_SYSTEM_TABLE_SIGNATURE ^ (1ull << 40)}) {
    // Cleared in each pass so that the check below proves this call stored the pointer. It is
    // stored before the signature is examined.
    system_table = nullptr;
    fw.st()->Hdr.Signature = bad;
    EXPECT_EQ(start(), efi::EFI_INVALID_PARAMETER);
    EXPECT_EQ(system_table, fw.st());
    EXPECT_TRUE(fw.calls().empty());
  }
}

TEST_F(Entry, FailuresBeforeTheBootSequence) {
  struct Case {
    const char* call;
    uint32_t nth;
    efi::EFI_STATUS injected;
    std::string printed;
  };
  // The first three failures come before the banner, so the error is their whole output. The page
  // allocation fails after it, inside the placement, and each layer adds its own line.
  const Case cases[] = {
      {"HandleProtocol", 1, efi::EFI_UNSUPPORTED, "EFI stub: ERROR: Failed to get loaded image protocol\r\n"},
      {"AllocatePool", 1, efi::EFI_OUT_OF_RESOURCES,
       "EFI stub: ERROR: getting command line via LOADED_IMAGE_PROTOCOL\r\n"},
      {"AllocatePool", 2, efi::EFI_DEVICE_ERROR, "EFI stub: ERROR: Failed to parse options\r\n"},
      {"AllocatePages", 1, efi::EFI_OUT_OF_RESOURCES,
       "EFI stub: Booting Orvek Kernel...\r\n"
       "EFI stub: ERROR: Unable to allocate memory for uncompressed kernel.\r\n"
       "EFI stub: ERROR: Failed to relocate kernel\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " #" + std::to_string(c.nth));
    // Clearing the log restarts the call counts, which lets nth mean the nth call of this pass.
    fw.clear_log();
    fw.clear_conout();
    fw.fail_nth(c.call, c.nth, c.injected);
    // The placement turns a refused page allocation into EFI_NOT_FOUND, as its search ends with no
    // region left; the other injected statuses come back unchanged.
    const efi::EFI_STATUS expected = strcmp(c.call, "AllocatePages") == 0 ? efi::EFI_NOT_FOUND : c.injected;
    EXPECT_EQ(start(), expected);
    EXPECT_EQ(fw.conout_utf8(), c.printed);
    EXPECT_EQ(fw.count("FreePages"), 0);
    EXPECT_TRUE(steps.order.empty());
  }
}

TEST_F(Entry, BannerThenPlacementThenTheStepsInOrder) {
  // efi=debug is needed for the image address line, which is logged at debug level and would
  // otherwise be filtered out.
  fw.set_load_options(u"efi=debug root=/dev/vda");
  EXPECT_EQ(start(), efi::EFI_UNSUPPORTED);  // the stand-in hand-over fails
  const std::string out = fw.conout_utf8();
  EXPECT_EQ(out.find("EFI stub: Booting Orvek Kernel...\r\n"), 0u);
  EXPECT_NE(out.find("EFI stub: DEBUG: image addr == 0x"), std::string::npos);
  EXPECT_NE(out.find("EFI stub: Entering in SVC mode with MMU enabled\r\n"), std::string::npos);

  EXPECT_EQ(steps.order, (std::vector<std::string>{"save_tpm_event_log", "fetch_initrd", "install_random_seed_table",
                                                   "hand_over_with_dtb", "drop_display_info_table"}));
  // The drop step runs after a failed hand-over even when there is no record, so it is called with
  // null here.
  EXPECT_EQ(steps.dropped, std::vector<display_info_record*>{nullptr});  // no graphics handle
  EXPECT_EQ(steps.cmdline, "efi=debug root=/dev/vda");
  // The kernel goes 32 KiB above a 2 MiB boundary, which leaves 0x8000 in the low 21 bits.
  EXPECT_EQ(steps.image_addr & 0x1fffff, 0x8000u);
  EXPECT_EQ(steps.initrd_soft, 0xffffffffu);
  EXPECT_TRUE(steps.initrd_out_null);
  EXPECT_EQ(steps.novamap, 0);  // no runtime-properties table

  // The probe for graphics handles asks for the size only.
  const fake::Call* probe = fw.last("LocateHandle");
  ASSERT_NE(probe, nullptr);
  EXPECT_EQ(probe->args[0], efi::ByProtocol);
  EXPECT_TRUE(efi::guid_equal(probe->guid, efi::EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID));
  // A zero size and a null buffer: the firmware can answer with nothing but the size it would
  // need.
  EXPECT_EQ(probe->args[3], 0u);
  EXPECT_EQ(probe->args[4], 0u);

  // Tables for the kernel stay; the kernel window is given back.
  auto* memreserve = static_cast<uint8_t*>(fw.config_table(efi::ORVEK_MEMRESERVE_CONFIG_GUID));
  ASSERT_NE(memreserve, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(memreserve, memreserve + 16), std::vector<uint8_t>(16, 0));
  EXPECT_EQ(fw.pool_block(memreserve)->memory_type, efi::EfiLoaderData);
  EXPECT_EQ(fw.pool_block(memreserve)->size, 16u);
  EXPECT_NE(fw.config_table(efi::ORVEK_CPU_STATE_CONFIG_GUID), nullptr);
  const fake::Call* release = fw.last("FreePages");
  // The window starts 0x3000 above the 2 MiB base, not at the image. For an image at 0x80408000
  // the base is 0x80400000 and the release starts at 0x80403000, for 0x2000 pages or 32 MiB.
  EXPECT_EQ(release->args[0], (steps.image_addr & ~0x1fffffu) + 0x3000);
  EXPECT_EQ(release->args[1], 0x2000u);
  expect_window_released();
  // The parser's copy of the options and the memory-map snapshot are temporary and must be gone by
  // now.
  EXPECT_EQ(fw.pool_blocks().size(), 3u);  // command line, processor state, memory reservation
  EXPECT_EQ(fw.bad_frees, 0u);
}

TEST_F(Entry, ProcessorStateFailureReleasesTheWindow) {
  // The low field is 4, just under the accepted range of 5 to 7. The check runs after the
  // placement, so the window is already allocated and has to be returned on this path.
  fake::cpu.id_mmfr0 = 0x10201104;
  EXPECT_EQ(start(), efi::EFI_UNSUPPORTED);
  EXPECT_NE(fw.conout_utf8().find("EFI stub: ERROR: This LPAE kernel is not supported by your CPU\r\n"),
            std::string::npos);
  EXPECT_TRUE(steps.order.empty());
  EXPECT_EQ(fw.count("LocateHandle"), 0);
  expect_window_released();
}

TEST_F(Entry, QuietHidesBannerAndInformation) {
  fw.set_load_options(u"quiet");
  EXPECT_EQ(start(), efi::EFI_UNSUPPORTED);
  EXPECT_EQ(fw.conout_utf8(), "");
}

TEST_F(Entry, GraphicsStep) {
  // The two variables just lend distinct interface addresses; their contents are not used.
  int gop1, gop2;
  fw.install_protocol(nullptr, efi::EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &gop1);
  fw.install_protocol(nullptr, efi::EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &gop2);

  start();
  // Two handles of four bytes each on this 32-bit target.
  EXPECT_EQ(steps.gop_size, 8u);  // the size the probe reported
  EXPECT_EQ(steps.order.front(), "new_display_info_table");
  EXPECT_EQ(steps.dropped, std::vector<display_info_record*>{&steps.record});  // after the failed hand-over

  // A failed mode selection drops the record at once and the boot goes on.
  standin::reset();
  steps.gop_status = efi::EFI_NOT_FOUND;
  start();
  EXPECT_EQ(steps.order, (std::vector<std::string>{"new_display_info_table", "select_and_record_gop_mode",
                                                   "drop_display_info_table", "save_tpm_event_log", "fetch_initrd",
                                                   "install_random_seed_table", "hand_over_with_dtb",
                                                   "drop_display_info_table"}));
  // The record is dropped once, when the selection fails. The drop after the hand-over then gets
  // null, so the same record is not released twice.
  EXPECT_EQ(steps.dropped, (std::vector<display_info_record*>{&steps.record, nullptr}));

  // No record: no selection.
  standin::reset();
  steps.no_display_record = true;
  start();
  // One step still precedes the event log, the attempt to create a record, but the mode selection
  // is skipped.
  EXPECT_EQ(steps.order[1], "save_tpm_event_log");
}

TEST_F(Entry, RuntimePropertiesOnlyEverSetNovamap) {
  struct Case {
    bool table;
    uint32_t supported;
    const char16_t* options;
    uint8_t novamap;
  };
  // Bit 0x80 stands for SetVirtualAddressMap. A table without it turns novamap on, but a table
  // with it does not turn off a novamap given on the command line, as the last row shows. No table
  // counts as support.
  const Case cases[] = {
      {false, 0, u"", 0},
      {true, 0x3fff & ~0x80u, u"", 1},
      {true, 0x80, u"", 0},
      {true, 0x80, u"efi=novamap", 1},
  };
  efi::EFI_RT_PROPERTIES_TABLE table = {1, sizeof table, 0};
  for (const Case& c : cases) {
    // Options persist from one start to the next. The second row ends with novamap set, and
    // without this reset the third would still see 1.
    reset_options();
    standin::reset();
    // Removes the table of the previous pass; the result is ignored because the first pass has
    // none to remove.
    fw.bs()->InstallConfigurationTable(&efi::EFI_RT_PROPERTIES_TABLE_GUID, nullptr);
    table.RuntimeServicesSupported = c.supported;
    if (c.table) fw.add_config_table(efi::EFI_RT_PROPERTIES_TABLE_GUID, &table);
    fw.set_load_options(c.options);
    start();
    EXPECT_EQ(steps.novamap, c.novamap) << c.supported;
  }
}

TEST_F(Entry, MemoryReservationFailuresGoOn) {
  // Pools in order: command line, parser copy, map snapshot of the
  // placement, processor state, reservation.
  fw.fail_nth("AllocatePool", 5, efi::EFI_OUT_OF_RESOURCES);
  start();
  EXPECT_NE(fw.conout_utf8().find("EFI stub: ERROR: Failed to allocate memreserve entry!\r\n"), std::string::npos);
  ASSERT_FALSE(steps.order.empty());
  // The boot ran on to its final step despite the missing reservation.
  EXPECT_EQ(steps.order.back(), "drop_display_info_table");

  fw.clear_conout();
  fw.clear_log();
  standin::reset();
  // Selected by GUID because the processor-state table goes through the same firmware call, and
  // failing that one would stop the boot much earlier.
  fw.fail_when(
      "InstallConfigurationTable",
      [](const fake::Call& c) { return efi::guid_equal(c.guid, efi::ORVEK_MEMRESERVE_CONFIG_GUID); },
      efi::EFI_OUT_OF_RESOURCES);
  start();
  EXPECT_NE(fw.conout_utf8().find("EFI stub: ERROR: Failed to install memreserve config table!\r\n"),
            std::string::npos);
  EXPECT_EQ(fw.config_table(efi::ORVEK_MEMRESERVE_CONFIG_GUID), nullptr);
  EXPECT_NE(std::find(steps.order.begin(), steps.order.end(), "hand_over_with_dtb"), steps.order.end());
}

TEST_F(Entry, InitrdHardLimitFollowsTheKernel) {
  struct Case {
    uint64_t free_start;
    uint32_t hard_limit;
  };
  // The limits match the image address rounded down to 4 MiB plus 512 MiB. Free memory at
  // 0x80600000 puts the image at 0x80608000, which rounds to 0x80400000 and gives 0xa0400000. From
  // 0xe0000000 the sum reaches 4 GiB, so the limit becomes the highest 32-bit address.
  const Case cases[] = {
      {0x80400000, 0xa0400000},  // destination B + 32 KiB
      {0x80600000, 0xa0400000},  // destination B + 2 MiB + 32 KiB
      {0xdfc00000, 0xffc00000},
      {0xe0000000, 0xffffffff},  // would wrap past 4 GiB
      {0xf0000000, 0xffffffff},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.free_start);
    standin::reset();
    // 0x2200 pages are 34 MiB, exactly what the placement asks for, so the region start fixes the
    // image address.
    fw.set_memory_map({{efi::EfiConventionalMemory, c.free_start, 0x2200}});
    start();
    ASSERT_EQ(steps.order.size(), 5u);
    EXPECT_EQ(steps.image_addr, c.free_start + 0x8000);
    EXPECT_EQ(steps.initrd_hard, c.hard_limit);
  }
}

TEST_F(Entry, SuccessfulHandOverNeverReturns) {
  steps.enter_kernel = true;
  // A marker that start() would overwrite if it returned. It must still be there after the
  // hand-over.
  efi::EFI_STATUS status = 0x1234;
  fake::Handover h = fake::run_to_handover([&] { status = start(); });
  ASSERT_TRUE(h.entered);
  EXPECT_EQ(status, 0x1234u);
  EXPECT_EQ(h.kernel_destination, steps.image_addr);
  ASSERT_EQ(fw.page_allocations().size(), 1u);  // the kernel window stays
  EXPECT_EQ(fw.page_allocations()[0].pages, 0x2000u);
}

TEST_F(Entry, FindConfigTable) {
  int a, b;
  const efi::EFI_GUID g = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  EXPECT_EQ(find_config_table(g), nullptr);  // empty
  fw.add_config_table(efi::ORVEK_MEMRESERVE_CONFIG_GUID, &b);
  fw.add_config_table(g, &a);
  fw.add_config_table(g, &b);
  // With a duplicate GUID the first entry wins.
  EXPECT_EQ(find_config_table(g), &a);
  EXPECT_EQ(find_config_table(efi::EFI_RT_PROPERTIES_TABLE_GUID), nullptr);
}

}  // namespace
