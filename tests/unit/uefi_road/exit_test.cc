// Exit from boot services, the final map callback and the runtime map.
#include <gtest/gtest.h>
#include <string.h>

#include "fake/firmware.h"
#include "hosted_fdt.h"
#include "uefi/efi/guids.h"
#include "uefi/exit.h"
#include "uefi/stub.h"

namespace {

constexpr uint64_t kRuntime = efi::EFI_MEMORY_RUNTIME;

// pages counts 4 KiB units, so 512 is 2 MiB and 768 is 3 MiB.
struct Desc {
  uint64_t start, pages, attribute;
};

// A map of descriptors with the firmware's stride, and guard bytes after the
// runtime-map buffer to catch writes past it.
struct Map {
  uint32_t stride;
  std::vector<uint8_t> bytes;
  // The 0xa5 fill stays in the bytes between the end of the struct and the stride. A copy that
  // took just the struct would miss them and fail the 48-byte memcmp.
  Map(uint32_t desc_size, const std::vector<Desc>& ds) : stride(desc_size), bytes(desc_size * ds.size(), 0xa5) {
    for (size_t i = 0; i < ds.size(); ++i) {
      // 0x1234 marks a VirtualStart that nobody has set; the tests expect it to survive in entries
      // without the runtime attribute.
      efi::EFI_MEMORY_DESCRIPTOR d{efi::EfiRuntimeServicesData, ds[i].start, 0x1234, ds[i].pages, ds[i].attribute};
      memcpy(&bytes[i * stride], &d, sizeof(d));
    }
  }
  efi::EFI_MEMORY_DESCRIPTOR* at(size_t i) { return reinterpret_cast<efi::EFI_MEMORY_DESCRIPTOR*>(&bytes[i * stride]); }
  efi::EFI_MEMORY_DESCRIPTOR* first() { return at(0); }
  uint32_t size() const { return bytes.size(); }
};

class RuntimeMap : public ::testing::Test {
 protected:
  void SetUp() override { opt_novamap = 0; }
  void TearDown() override { opt_novamap = 0; }
};

// Addresses are handed out upwards from 0x20000000. The first region takes 2 MiB, so the next free
// address is 0x20200000. The page at 0x8f401000 keeps its offset 0x1000 and lands at 0x20201000;
// rounding up to 64 KiB puts the following region at 0x20210000. The 3 MiB region is aligned to 2
// MiB, which moves it from 0x20220000 to 0x20400000 and ends it at 0x20700000. The last region is
// shorter than 2 MiB, so it starts right there.
TEST_F(RuntimeMap, VirtualAddressesFollowMapOrderAndAlignment) {
  Map map(48, {{0x8f000000, 512, kRuntime},  // 2 MiB-aligned and 2 MiB long
               {0x80000000, 16, 0xf},        // not runtime: left alone
               {0x8f401000, 1, kRuntime},    // keeps its offset within 64 KiB
               {0x8f410000, 2, kRuntime},
               {0x9fe00000, 768, kRuntime},
               {0x8f200000, 256, kRuntime}});  // 2 MiB-aligned but 1 MiB: 64 KiB boundary only
  // Room for exactly the five runtime descriptors, then 16 guard bytes that must still be 0xcc at
  // the end.
  std::vector<uint8_t> runtime(48 * 5 + 16, 0xcc);
  uint32_t count = 99;
  ASSERT_TRUE(build_runtime_virtual_map(map.first(), map.size(), 48,
                                        reinterpret_cast<efi::EFI_MEMORY_DESCRIPTOR*>(runtime.data()), 48 * 5, &count));
  EXPECT_EQ(count, 5u);
  EXPECT_EQ(map.at(0)->VirtualStart, 0x20000000u);
  EXPECT_EQ(map.at(1)->VirtualStart, 0x1234u);
  EXPECT_EQ(map.at(2)->VirtualStart, 0x20201000u);
  EXPECT_EQ(map.at(3)->VirtualStart, 0x20210000u);
  EXPECT_EQ(map.at(4)->VirtualStart, 0x20400000u);
  EXPECT_EQ(map.at(5)->VirtualStart, 0x20700000u);  // the next free address after the fourth region
  // The copies are whole descriptors (stride included), in map order.
  for (int i = 0, src = 0; i < 5; ++i, ++src) {
    // Entry 1 is not a runtime region and has no copy, so src passes over it: i = 1 compares entry
    // 2, and i = 4 compares entry 5.
    if (src == 1) ++src;
    EXPECT_EQ(memcmp(&runtime[i * 48], map.at(src), 48), 0) << i;
  }
  for (int i = 48 * 5; i < 48 * 5 + 16; ++i) ASSERT_EQ(runtime[i], 0xcc);
}

TEST_F(RuntimeMap, TwoMiBRuleWhenTheNextAddressIsNotTwoMiBAligned) {
  // A 1-page region first leaves the next free address off 2 MiB, so the
  // rule's both conditions show.
  const struct {
    const char* what;
    std::vector<Desc> regions;
    std::vector<uint64_t> virtual_starts;
  } cases[] = {
      {"2 MiB-aligned and exactly 2 MiB long: next 2 MiB boundary",
       {{0x8f000000, 1, kRuntime}, {0x8f200000, 512, kRuntime}},
       {0x20000000, 0x20200000}},
      {"2 MiB long but only 64 KiB-aligned: next 64 KiB boundary",
       {{0x8f000000, 1, kRuntime}, {0x8f410000, 512, kRuntime}},
       {0x20000000, 0x20010000}},
  };
  for (const auto& c : cases) {
    Map map(48, c.regions);
    std::vector<uint8_t> runtime(48 * c.regions.size());
    uint32_t count = 0;
    ASSERT_TRUE(build_runtime_virtual_map(map.first(), map.size(), 48,
                                          reinterpret_cast<efi::EFI_MEMORY_DESCRIPTOR*>(runtime.data()),
                                          runtime.size(), &count));
    EXPECT_EQ(count, c.regions.size()) << c.what;
    for (size_t i = 0; i < c.regions.size(); ++i)
      EXPECT_EQ(map.at(i)->VirtualStart, c.virtual_starts[i]) << c.what << ", region " << i;
  }
}

TEST_F(RuntimeMap, NoVirtualMapKeepsPhysicalAddressesAndCopiesNothing) {
  opt_novamap = 1;
  Map map(40, {{0x8f000000, 512, kRuntime}, {0x80000000, 16, 0}, {0x9fe00000, 768, kRuntime}});
  uint32_t count = 99;
  // With opt_novamap set, a null buffer of capacity 0 is accepted because nothing is copied. count
  // must still be written, hence its start value of 99.
  ASSERT_TRUE(build_runtime_virtual_map(map.first(), map.size(), 40, nullptr, 0, &count));
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(map.at(0)->VirtualStart, 0x8f000000u);
  EXPECT_EQ(map.at(1)->VirtualStart, 0x1234u);
  EXPECT_EQ(map.at(2)->VirtualStart, 0x9fe00000u);
}

TEST_F(RuntimeMap, NeverWritesPastItsBuffer) {
  Map map(48, {{0x8f000000, 1, kRuntime}, {0x8f100000, 1, kRuntime}, {0x8f200000, 1, kRuntime}});
  std::vector<uint8_t> runtime(48 * 3, 0xcc);
  uint32_t count = 0;
  // The capacity is 143 bytes, one short of three descriptors, while the vector really has 144. A
  // third copy would therefore land in owned memory, where the 0xcc check below can see it.
  EXPECT_FALSE(build_runtime_virtual_map(map.first(), map.size(), 48,
                                         reinterpret_cast<efi::EFI_MEMORY_DESCRIPTOR*>(runtime.data()), 48 * 2 + 47,
                                         &count));
  // On failure count holds the number of descriptors that were copied before the space ran out.
  EXPECT_EQ(count, 2u);
  for (int i = 96; i < 144; ++i) ASSERT_EQ(runtime[i], 0xcc);
  // A stride below the record's size is not walked at all.
  EXPECT_FALSE(build_runtime_virtual_map(map.first(), map.size(), 0,
                                         reinterpret_cast<efi::EFI_MEMORY_DESCRIPTOR*>(runtime.data()), 144, &count));
}

// A tree with the four placeholders as the devicetree step leaves them.
std::vector<uint8_t> tree_with_placeholders(uint32_t start_length = 8) {
  std::vector<uint8_t> t(4096);
  fdt_create_empty_tree(t.data(), t.size());
  int chosen = fdt_add_subnode(t.data(), 0, "chosen");
  // All ones mean "not filled in yet", a value that none of the checks on a finished tree expects.
  uint8_t ff[8];
  memset(ff, 0xff, 8);
  // With a start_length of 4 the placeholder cannot take the 64-bit address, which is how a test
  // makes the callback fail.
  fdt_setprop(t.data(), chosen, "orvek,uefi-mmap-start", ff, start_length);
  fdt_setprop(t.data(), chosen, "orvek,uefi-mmap-size", ff, 4);
  fdt_setprop(t.data(), chosen, "orvek,uefi-mmap-desc-size", ff, 4);
  fdt_setprop(t.data(), chosen, "orvek,uefi-mmap-desc-ver", ff, 4);
  return t;
}

uint64_t prop64(const void* tree, const char* name) {
  int len = 0;
  const void* p = fdt_getprop(tree, fdt_path_offset(tree, "/chosen"), name, &len);
  // A missing property or one of the wrong length reads as 0xfffffffffffffffe, which differs from
  // a placeholder that was never filled (all ones). A failed comparison thus shows which of the
  // two happened.
  if (!p || len != 8) return ~0ull - 1;
  return fdt64_to_cpu(*static_cast<const fdt64_t*>(p));
}
uint32_t prop32(const void* tree, const char* name) {
  int len = 0;
  const void* p = fdt_getprop(tree, fdt_path_offset(tree, "/chosen"), name, &len);
  // Differs from the 0xffffffff of an unfilled placeholder, for the same reason as in prop64.
  if (!p || len != 4) return 0xdeadbeef;
  return fdt32_to_cpu(*static_cast<const fdt32_t*>(p));
}

class ExitTest : public ::testing::Test {
 protected:
  fake::Firmware fw;
  std::vector<uint8_t> tree = tree_with_placeholders();
  exit_context context{};
  std::vector<uint8_t> runtime = std::vector<uint8_t>(4096);

  void SetUp() override {
    fake::use(fw);
    opt_novamap = 0;
    opt_disable_pci_dma = 0;
    // The context keeps bare addresses into tree and runtime. A test that assigns a new tree has
    // to set new_tree again, since the assignment may move the vector's storage.
    context.new_tree = reinterpret_cast<uint32_t>(tree.data());
    context.runtime_map = reinterpret_cast<efi::EFI_MEMORY_DESCRIPTOR*>(runtime.data());
    context.runtime_capacity = runtime.size();
  }
  void TearDown() override { opt_disable_pci_dma = 0; }

  memmap_snapshot* installed() {
    return static_cast<memmap_snapshot*>(fw.config_table(efi::ORVEK_BOOT_MEMMAP_CONFIG_GUID));
  }
};

TEST_F(ExitTest, FinalMapIsRecordedInTheTreeAndLeftInstalled) {
  ASSERT_EQ(exit_boot_services_with_retry(fw.image_handle(), &context, record_final_memory_map), efi::EFI_SUCCESS);
  EXPECT_TRUE(fw.boot_services_exited);
  EXPECT_FALSE(fw.memory_changed_before_exit);
  memmap_snapshot* map = installed();
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(context.final_map, map);
  EXPECT_EQ(prop64(tree.data(), "orvek,uefi-mmap-start"), reinterpret_cast<uint32_t>(map) + 24);
  EXPECT_EQ(prop32(tree.data(), "orvek,uefi-mmap-size"), map->map_size);
  EXPECT_EQ(prop32(tree.data(), "orvek,uefi-mmap-desc-size"), 48u);
  EXPECT_EQ(prop32(tree.data(), "orvek,uefi-mmap-desc-ver"), 1u);
  EXPECT_EQ(context.runtime_count, 3u);  // the default map's three runtime regions
  EXPECT_EQ(fw.count("ExitBootServices"), 1);
}

TEST_F(ExitTest, StaleKeyIsRetriedOnceWithTheSameSnapshot) {
  fw.stale_exits = 1;
  ASSERT_EQ(exit_boot_services_with_retry(fw.image_handle(), &context, record_final_memory_map), efi::EFI_SUCCESS);
  EXPECT_EQ(fw.count("ExitBootServices"), 2);
  EXPECT_EQ(fw.count("GetMemoryMap"), 3);  // probe, fill, re-read
  // The snapshot from the first attempt is used again. A new allocation would itself change the
  // memory map and so make the fresh key stale.
  EXPECT_EQ(fw.count("AllocatePool"), 1);
  EXPECT_FALSE(fw.memory_changed_before_exit);
  memmap_snapshot* map = installed();
  EXPECT_EQ(context.final_map, map);
  // The retry runs the callback a second time. Had it appended to the first result, the count
  // would be 6.
  EXPECT_EQ(context.runtime_count, 3u);  // rebuilt from the first slot
  EXPECT_EQ(prop64(tree.data(), "orvek,uefi-mmap-start"), reinterpret_cast<uint32_t>(map) + 24);
  // The re-read asked for the whole buffer.
  auto reads = fw.calls_of("GetMemoryMap");
  EXPECT_EQ(reads[2]->args[1], reinterpret_cast<uint32_t>(map) + 24);
}

// The map grows while the exit is attempted (as an event's allocation
// would): the re-read asks for the whole buffer, whose spare room takes up
// to 32 more descriptors; beyond that the re-read's failure is returned and
// the snapshot stays installed.
TEST(Exit, RetryReReadsIntoTheWholeBuffer) {
  opt_novamap = 0;
  opt_disable_pci_dma = 0;
  struct Case {
    int grown;
    efi::EFI_STATUS status;
  } cases[] = {{1, efi::EFI_SUCCESS}, {32, efi::EFI_SUCCESS}, {33, efi::EFI_BUFFER_TOO_SMALL}};
  for (const Case& c : cases) {
    fake::Firmware f;
    fake::use(f);
    std::vector<uint8_t> tree = tree_with_placeholders();
    exit_context context{};
    context.new_tree = reinterpret_cast<uint32_t>(tree.data());
    // Space for 64 descriptors, more than the 3 + 33 of the largest case, so the snapshot's size
    // is the limit under test and not this buffer.
    std::vector<uint8_t> room(48 * 64);
    context.runtime_map = reinterpret_cast<efi::EFI_MEMORY_DESCRIPTOR*>(room.data());
    context.runtime_capacity = room.size();
    bool grown = false;
    f.before("ExitBootServices", [&](fake::Call&) {
      // The hook runs before each ExitBootServices call, but the map may grow only at the first
      // one; growing again would make the second attempt's key stale as well.
      if (grown) return;
      grown = true;
      for (int i = 0; i < c.grown; ++i)
        f.add_region({efi::EfiRuntimeServicesData, 0x90000000ull + i * 0x10000ull, 1, kRuntime});
    });
    EXPECT_EQ(exit_boot_services_with_retry(f.image_handle(), &context, record_final_memory_map), c.status)
        << c.grown;
    auto* map = static_cast<memmap_snapshot*>(f.config_table(efi::ORVEK_BOOT_MEMMAP_CONFIG_GUID));
    ASSERT_NE(map, nullptr) << c.grown;
    auto reads = f.calls_of("GetMemoryMap");
    ASSERT_EQ(reads.size(), 3u) << c.grown;
    EXPECT_EQ(reads[2]->args[0], map->buff_size) << c.grown;
    EXPECT_EQ(reads[2]->args[1], reinterpret_cast<uint32_t>(map) + 24) << c.grown;
    // Holds in the failing case too: once an exit has been attempted, the snapshot is kept and not
    // freed.
    EXPECT_EQ(f.count("FreePool"), 0) << c.grown;
    EXPECT_FALSE(f.memory_changed_before_exit) << c.grown;
    if (c.status == efi::EFI_SUCCESS) {
      EXPECT_EQ(f.count("ExitBootServices"), 2) << c.grown;
      // The added regions are runtime regions too, so they join the three of the default map: 35
      // when 32 are added.
      EXPECT_EQ(context.runtime_count, 3u + c.grown) << c.grown;
      EXPECT_EQ(prop32(tree.data(), "orvek,uefi-mmap-size"), map->map_size) << c.grown;
      EXPECT_EQ(map->map_size, (f.memory_map().size()) * 48) << c.grown;
    } else {
      // The failed re-read yields no new key, so there is no second attempt.
      EXPECT_EQ(f.count("ExitBootServices"), 1) << c.grown;
    }
  }
}

TEST_F(ExitTest, NoThirdAttempt) {
  fw.stale_exits = 2;
  // EFI_INVALID_PARAMETER, the status of a stale key, reaches the caller once the single retry is
  // used up.
  EXPECT_EQ(exit_boot_services_with_retry(fw.image_handle(), &context, record_final_memory_map),
            efi::EFI_INVALID_PARAMETER);
  EXPECT_EQ(fw.count("ExitBootServices"), 2);
  EXPECT_NE(installed(), nullptr);  // left behind, installed
  EXPECT_EQ(fw.count("FreePool"), 0);
}

TEST_F(ExitTest, OtherExitFailuresAreReturnedAtOnce) {
  int callbacks = 0;
  // A lambda may use a static local without capturing it, and without captures it converts to a
  // plain function pointer like record_final_memory_map. The pointer is set again on each run
  // because callbacks is a new local each time.
  static int* counter;
  counter = &callbacks;
  auto counting = [](memmap_snapshot* m, exit_context* c) {
    ++*counter;
    return record_final_memory_map(m, c);
  };
  fw.fail_nth("ExitBootServices", 1, efi::EFI_DEVICE_ERROR);
  EXPECT_EQ(exit_boot_services_with_retry(fw.image_handle(), &context, counting), efi::EFI_DEVICE_ERROR);
  EXPECT_EQ(callbacks, 1);
  // These are the probe and the fill. A third read would mean that an error other than a stale key
  // had started a retry.
  EXPECT_EQ(fw.count("GetMemoryMap"), 2);
  EXPECT_EQ(fw.count("ExitBootServices"), 1);
}

TEST_F(ExitTest, FailuresBeforeTheExitLeaveNothingBehind) {
  // The callback fails: the table goes and the snapshot is released.
  tree = tree_with_placeholders(4);  // a placeholder of another length
  context.new_tree = reinterpret_cast<uint32_t>(tree.data());
  EXPECT_EQ(exit_boot_services_with_retry(fw.image_handle(), &context, record_final_memory_map), efi::EFI_LOAD_ERROR);
  EXPECT_EQ(installed(), nullptr);
  EXPECT_TRUE(fw.pool_blocks().empty());
  EXPECT_EQ(fw.count("ExitBootServices"), 0);

  // The runtime regions do not fit the buffer: refused the same way.
  tree = tree_with_placeholders();
  context.new_tree = reinterpret_cast<uint32_t>(tree.data());
  // Two slots for the default map's three runtime regions. The callback fails on the third, before
  // ExitBootServices is called, so the snapshot can still be freed.
  context.runtime_capacity = 48 * 2;
  EXPECT_EQ(exit_boot_services_with_retry(fw.image_handle(), &context, record_final_memory_map), efi::EFI_LOAD_ERROR);
  EXPECT_EQ(fw.count("ExitBootServices"), 0);
  EXPECT_TRUE(fw.pool_blocks().empty());
}

TEST_F(ExitTest, MissingChosenIsAnError) {
  std::vector<uint8_t> bare(1024);
  // This tree has a root and no "chosen", so the callback finds no node to record the map in.
  fdt_create_empty_tree(bare.data(), bare.size());
  context.new_tree = reinterpret_cast<uint32_t>(bare.data());
  EXPECT_EQ(exit_boot_services_with_retry(fw.image_handle(), &context, record_final_memory_map), efi::EFI_LOAD_ERROR);
}

TEST_F(ExitTest, PciStopRunsFirstWhenAsked) {
  opt_disable_pci_dma = 1;
  ASSERT_EQ(exit_boot_services_with_retry(fw.image_handle(), &context, record_final_memory_map), efi::EFI_SUCCESS);
  auto names = fw.call_names();
  ASSERT_FALSE(names.empty());
  // The PCI work has to come before the first GetMemoryMap: boot service calls made after the map
  // is read could change it and make its key stale.
  EXPECT_EQ(names[0], "LocateHandle");
}

TEST_F(ExitTest, RuntimeMapBufferIsSizedBeforehand) {
  efi::EFI_MEMORY_DESCRIPTOR* buffer = nullptr;
  uint32_t capacity = 0, desc_size = 0, desc_ver = 0;
  ASSERT_EQ(alloc_runtime_map_buffer(&buffer, &capacity, &desc_size, &desc_ver), efi::EFI_SUCCESS);
  EXPECT_EQ(desc_size, 48u);
  EXPECT_EQ(desc_ver, 1u);
  ASSERT_NE(fw.pool_block(buffer), nullptr);
  EXPECT_EQ(fw.pool_block(buffer)->size, capacity);
  EXPECT_EQ(fw.pool_block(buffer)->memory_type, efi::EfiLoaderData);
  // Which entries are runtime regions is not known at this point, so the buffer is sized as if all
  // of them were.
  EXPECT_GE(capacity, fw.memory_map().size() * 48);  // the whole map at least

  fw.clear_log();
  // The probe normally ends in EFI_BUFFER_TOO_SMALL, which reports the needed size. Another error
  // is turned into EFI_LOAD_ERROR before anything is allocated, whereas the status of a failed
  // allocation is passed on as it is.
  fw.fail_nth("GetMemoryMap", 1, efi::EFI_INVALID_PARAMETER);
  EXPECT_EQ(alloc_runtime_map_buffer(&buffer, &capacity, &desc_size, &desc_ver), efi::EFI_LOAD_ERROR);
  EXPECT_EQ(fw.count("AllocatePool"), 0);
  fw.fail_nth("AllocatePool", 1, efi::EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(alloc_runtime_map_buffer(&buffer, &capacity, &desc_size, &desc_ver), efi::EFI_OUT_OF_RESOURCES);
}

}  // namespace
