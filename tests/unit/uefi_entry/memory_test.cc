// Page allocators, the memory-map snapshot and the kernel placement.
#include <string.h>

#include "fake/kernel_size.h"
#include "test_support.h"
#include "uefi/efi/guids.h"
#include "uefi/memory.h"

namespace {

using efi::EfiConventionalMemory;
using efi::EfiLoaderData;
using Memory = StubTest;

// The snapshot takes two GetMemoryMap calls, one to learn the size and one to fill the buffer.
// Between them comes a pool allocation, which may itself lengthen the map, so the buffer gets room
// for 32 more descriptors. With 5 entries that is 240 + 1536 = 1776 bytes, plus the 24 bytes of
// header.
TEST_F(Memory, SnapshotHoldsTheMapWithRoomToGrow) {
  memmap_snapshot* snap = nullptr;
  ASSERT_EQ(snapshot_memory_map(&snap, false), efi::EFI_SUCCESS);
  const uint32_t probed = fw.memory_map().size() * 48;
  EXPECT_EQ(snap->desc_size, 48u);
  EXPECT_EQ(snap->desc_ver, 1u);
  EXPECT_EQ(snap->buff_size, probed + 32 * 48);
  EXPECT_EQ(snap->map_size, probed);
  EXPECT_EQ(snap->map_key, fw.map_key());
  EXPECT_EQ(fw.pool_block(snap)->memory_type, EfiLoaderData);
  EXPECT_EQ(fw.pool_block(snap)->size, 24 + snap->buff_size);
  EXPECT_EQ(fw.calls_of("GetMemoryMap")[1]->args[0], snap->buff_size);  // map_size = buff_size before the fill
  EXPECT_EQ(fw.config_table(efi::ORVEK_BOOT_MEMMAP_CONFIG_GUID), nullptr);

  memmap_snapshot* installed = nullptr;
  ASSERT_EQ(snapshot_memory_map(&installed, true), efi::EFI_SUCCESS);
  // An installed snapshot must outlive the boot services for the kernel to read it, hence a
  // different memory type from the private one above.
  EXPECT_EQ(fw.pool_block(installed)->memory_type, efi::EfiACPIReclaimMemory);
  EXPECT_EQ(fw.config_table(efi::ORVEK_BOOT_MEMMAP_CONFIG_GUID), installed);
  // The table went in before the map was read, so the key is current.
  EXPECT_EQ(installed->map_key, fw.map_key());
}

TEST_F(Memory, SnapshotFailuresLeaveNothingBehind) {
  struct Case {
    const char* call;
    uint32_t nth;
    efi::EFI_STATUS injected, returned;
  };
  // The size probe is expected to fail with EFI_BUFFER_TOO_SMALL, so even a success there is
  // refused, and both probe failures become EFI_LOAD_ERROR. Later failures keep the firmware's own
  // status.
  const Case cases[] = {
      {"GetMemoryMap", 1, efi::EFI_SUCCESS, efi::EFI_LOAD_ERROR},
      {"GetMemoryMap", 1, efi::EFI_DEVICE_ERROR, efi::EFI_LOAD_ERROR},
      {"AllocatePool", 1, efi::EFI_OUT_OF_RESOURCES, efi::EFI_OUT_OF_RESOURCES},
      {"InstallConfigurationTable", 1, efi::EFI_OUT_OF_RESOURCES, efi::EFI_OUT_OF_RESOURCES},
      {"GetMemoryMap", 2, efi::EFI_DEVICE_ERROR, efi::EFI_DEVICE_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " #" + std::to_string(c.nth));
    fw.clear_log();
    fw.fail_nth(c.call, c.nth, c.injected);
    // A value no allocation would return, to show that the caller's pointer is written on success
    // alone.
    memmap_snapshot* snap = reinterpret_cast<memmap_snapshot*>(0x1);
    EXPECT_EQ(snapshot_memory_map(&snap, true), c.returned);
    EXPECT_EQ(snap, reinterpret_cast<memmap_snapshot*>(0x1));
    EXPECT_TRUE(fw.pool_blocks().empty());
    // In the last case the table is already installed when the filling call fails, so it has to be
    // withdrawn as well as freed.
    EXPECT_EQ(fw.config_table(efi::ORVEK_BOOT_MEMMAP_CONFIG_GUID), nullptr);
    EXPECT_TRUE(fw.conout_calls.empty());
  }
}

// A firmware whose probe reports a descriptor size of `bad_stride`.
uint32_t bad_stride = 0;
// Replaces the firmware's function pointer directly, so it cannot capture anything and takes the
// stride from the global. EFI_BUFFER_TOO_SMALL is the normal answer to a probe, which leaves the
// stride as the sole reason for refusal.
efi::EFI_STATUS bad_stride_map(efi::UINTN* size, efi::EFI_MEMORY_DESCRIPTOR*, efi::UINTN* key, efi::UINTN* dsize,
                               efi::UINT32* ver) {
  *size = 480;
  *key = 1;
  *dsize = bad_stride;
  *ver = 1;
  return efi::EFI_BUFFER_TOO_SMALL;
}

TEST_F(Memory, DescriptorSizeBelowADescriptorIsAFailedMap) {
  // A descriptor is 40 bytes, so 39 is the largest stride that must be refused. With 0 a walk
  // through the map would stay on the same entry.
  for (uint32_t stride : {0u, 1u, 39u}) {
    fw.clear_conout();
    bad_stride = stride;
    fw.bs()->GetMemoryMap = bad_stride_map;
    memmap_snapshot* snap = nullptr;
    EXPECT_EQ(snapshot_memory_map(&snap, true), efi::EFI_LOAD_ERROR);
    uint32_t out = 0;
    EXPECT_EQ(alloc_pages_lowest_above(0x1000, 0x1000, &out, 0), efi::EFI_LOAD_ERROR);
    EXPECT_TRUE(fw.pool_blocks().empty());
    // The allocator reads the map through the same snapshot code, so it gives up before asking for
    // pages. This is also why the message appears twice.
    EXPECT_EQ(fw.count("AllocatePages"), 0);
    EXPECT_EQ(fw.conout_utf8(), "EFI stub: ERROR: Firmware memory map has descriptors of " + std::to_string(stride) +
                                    " bytes\r\n"
                                    "EFI stub: ERROR: Firmware memory map has descriptors of " +
                                    std::to_string(stride) + " bytes\r\n");
  }
}

TEST_F(Memory, ShortStrideFromTheFillingCallRemovesTheTable) {
  // The probe still reports 48 and passes its check; the stride shrinks just before the second
  // call. By then the block is allocated and the table installed, so this covers the later of the
  // two checks and its cleanup.
  fw.before("GetMemoryMap", [](fake::Call& c) {
    if (c.nth == 2) fake::current().desc_size = 16;
  });
  memmap_snapshot* snap = nullptr;
  EXPECT_EQ(snapshot_memory_map(&snap, true), efi::EFI_LOAD_ERROR);
  EXPECT_EQ(snap, nullptr);
  EXPECT_EQ(fw.config_table(efi::ORVEK_BOOT_MEMMAP_CONFIG_GUID), nullptr);
  EXPECT_TRUE(fw.pool_blocks().empty());
  EXPECT_EQ(fw.conout_utf8(), "EFI stub: ERROR: Firmware memory map has descriptors of 16 bytes\r\n");
}

TEST_F(Memory, AllocPagesBelowAndFreePagesOf) {
  struct Case {
    uint32_t size, max;
    uint64_t pages, limit;
  };
  // Sizes round up to whole pages. The limit becomes the last byte of the last page that ends at
  // or below max: 0x20000000 lies in a page reaching past it, so the limit drops to 0x1fffffff,
  // while 0x9fffffff already ends a page. Rounding 0xffffffff up in 32 bits would wrap to 0.
  const Case cases[] = {
      {1, 0xffffffff, 1, 0xffffffff},
      {0x2000, 0x20000000, 2, 0x1fffffff},
      {0x2001, 0x9fffffff, 3, 0x9fffffff},
      {0xffffffff, 0xffffffff, 0x100000, 0xffffffff},  // not 0 pages
  };
  for (const Case& c : cases) {
    fw.clear_log();
    uint32_t out = 0xdead;
    efi::EFI_STATUS s = alloc_pages_below(c.size, &out, c.max);
    const fake::Call* call = fw.last("AllocatePages");
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call->args[0], efi::AllocateMaxAddress);
    EXPECT_EQ(call->args[1], EfiLoaderData);
    EXPECT_EQ(call->args[2], c.pages);
    EXPECT_EQ(call->args[4], c.limit);
    // Whether a request succeeds depends on the fake map, and the 4 GiB one may not fit; a failure
    // must leave the output alone.
    if (s == efi::EFI_SUCCESS) {
      EXPECT_LE(out + c.pages * 4096 - 1, c.limit);
      free_pages_of(c.size, out);
      EXPECT_EQ(fw.last("FreePages")->args[1], c.pages);
      EXPECT_EQ(fw.last("FreePages")->result, efi::EFI_SUCCESS);
    } else {
      EXPECT_EQ(out, 0xdeadu);
    }
  }
  fw.clear_log();
  free_pages_of(0, 0x80100000);
  EXPECT_EQ(fw.count("FreePages"), 0);
  free_pages_of(4097, 0x80100000);
  EXPECT_EQ(fw.last("FreePages")->args[1], 2u);
  // Rounds up to exactly 4 GiB, which no longer fits in 32 bits, so the page count must not be
  // computed there.
  free_pages_of(0xfffff001, 0x80100000);
  EXPECT_EQ(fw.last("FreePages")->args[1], 0x100000u);
}

// A limit below the end of page 0 leaves no whole page: it must fail, not
// wrap round to "anywhere". 0xfff still allows page 0.
TEST_F(Memory, AllocPagesBelowOnePageFindsNothing) {
  fw.set_memory_map({{EfiConventionalMemory, 0, 0x10}, {EfiConventionalMemory, 0x90000000, 0x10}});
  for (uint32_t max : {0u, 1u, 0x7ffu, 0xffeu}) {
    fw.clear_log();
    uint32_t out = 0xdead;
    EXPECT_EQ(alloc_pages_below(1, &out, max), efi::EFI_OUT_OF_RESOURCES) << max;
    EXPECT_EQ(out, 0xdeadu) << max;
    EXPECT_EQ(fw.count("AllocatePages"), 0) << max;
  }
  fw.clear_log();
  uint32_t out = 0xdead;
  EXPECT_EQ(alloc_pages_below(1, &out, 0xfff), efi::EFI_SUCCESS);
  EXPECT_EQ(out, 0u);
  EXPECT_EQ(fw.last("AllocatePages")->args[4], 0xfffu);
  free_pages_of(1, out);
  EXPECT_EQ(fw.last("FreePages")->result, efi::EFI_SUCCESS);
}

TEST_F(Memory, LowestAboveWalksTheMapInItsOrder) {
  const uint64_t hotplug = 0x100000;
  // Regions are tried in map order and the first that fits is taken, so 0x92000000 wins although
  // 0x91000000 is lower. The lowest address is chosen just within a region.
  fw.set_memory_map({
      {efi::EfiBootServicesData, 0x90000000, 0x100},
      {EfiConventionalMemory, 0xa0000000, 0x10000, hotplug},  // never chosen
      {EfiConventionalMemory, 0x93000000, 0x1},                // too small
      {EfiConventionalMemory, 0x92000000, 0x100},              // first that fits
      {EfiConventionalMemory, 0x91000000, 0x100},
  });
  uint32_t out = 0;
  ASSERT_EQ(alloc_pages_lowest_above(0x2000, 1, &out, 0), efi::EFI_SUCCESS);
  EXPECT_EQ(out, 0x92000000u);
  EXPECT_TRUE(fw.pool_blocks().empty());  // the snapshot is given back
  EXPECT_EQ(fw.last("AllocatePages")->args[0], efi::AllocateAddress);
  EXPECT_EQ(fw.last("AllocatePages")->args[2], 2u);

  // min and align move the start up within a region.
  fw.set_memory_map({{EfiConventionalMemory, 0x91000000, 0x100}});
  // The minimum lies one byte past the region start, and rounding it up to the 64 KiB alignment
  // gives 0x91010000.
  ASSERT_EQ(alloc_pages_lowest_above(0x1000, 0x10000, &out, 0x91000001), efi::EFI_SUCCESS);
  EXPECT_EQ(out, 0x91010000u);

  // A refused AllocatePages moves on to the next region; all refused is NOT_FOUND.
  fw.set_memory_map({{EfiConventionalMemory, 0x92000000, 0x100}, {EfiConventionalMemory, 0x91000000, 0x100}});
  // Argument 4 is the requested address, so this refuses the first region and no other.
  fw.fail_when(
      "AllocatePages", [](const fake::Call& c) { return c.args[4] == 0x92000000u; }, efi::EFI_NOT_FOUND);
  ASSERT_EQ(alloc_pages_lowest_above(0x1000, 0x1000, &out, 0), efi::EFI_SUCCESS);
  EXPECT_EQ(out, 0x91000000u);
  fw.fail("AllocatePages", efi::EFI_DEVICE_ERROR);
  out = 0x77;
  // The injected device error is not passed on: a refusal means trying the next region, and
  // running out of regions has its own status.
  EXPECT_EQ(alloc_pages_lowest_above(0x1000, 0x1000, &out, 0), efi::EFI_NOT_FOUND);
  EXPECT_EQ(out, 0x77u);
}

TEST_F(Memory, LowestAboveEdgeRegions) {
  fw.set_memory_map({{EfiConventionalMemory, 0, 0x10}, {EfiConventionalMemory, 0xfffff000, 1},
                     {EfiConventionalMemory, 0x100000000ull, 0x100}});
  uint32_t out = 0x55;
  // An alignment of 0 is accepted as well. Since 0 is a valid address here, callers have to test
  // the status and not the address.
  ASSERT_EQ(alloc_pages_lowest_above(0x1000, 0, &out, 0), efi::EFI_SUCCESS);
  EXPECT_EQ(out, 0u);  // a region at 0 with min 0 yields 0
  // A minimum of 0x10000 is the end of the first region, which rules it out.
  ASSERT_EQ(alloc_pages_lowest_above(0x1000, 0x1000, &out, 0x10000), efi::EFI_SUCCESS);
  EXPECT_EQ(out, 0xfffff000u);  // the last page below 4 GiB
  // Two pages do not fit in the last page below 4 GiB, and the roomy region above it is out of
  // reach for a 32-bit address.
  EXPECT_EQ(alloc_pages_lowest_above(0x2000, 0x1000, &out, 0x10000), efi::EFI_NOT_FOUND);
}

// Places the kernel with the first free memory at `free_start`.
struct Placement {
  efi::EFI_STATUS status;
  // 0x11 is not page aligned, so it cannot be mistaken for a placed address and shows when an
  // output was left untouched.
  uint32_t image_addr = 0x11, image_size = 0x11, reserve_addr = 0x11, reserve_size = 0x11;
};

// The free region is followed by a runtime region and preceded by boot data, so it is the one
// place that can hold the 34 MiB request.
Placement place(fake::Firmware& fw, uint64_t free_start) {
  fw.set_memory_map({{efi::EfiBootServicesData, 0x80000000, 0x100},
                     {EfiConventionalMemory, free_start, 0x4000},  // 64 MiB
                     {efi::EfiRuntimeServicesData, free_start + 0x4000000, 0x10, efi::EFI_MEMORY_RUNTIME}});
  Placement p;
  p.status = place_kernel_image(&p.image_addr, &p.image_size, &p.reserve_addr, &p.reserve_size, fw.loaded_image(),
                                fw.image_handle());
  return p;
}

TEST_F(Memory, PlacementCases) {
  const uint32_t B = 0x80400000;
  struct Case {
    uint32_t free_start, kernel_base;
    uint64_t freed_below, freed_above;
    bool info;
  };
  // The placement allocates 34 MiB at the free start, keeps 32 MiB from base + 0x3000 and frees
  // the 512 spare pages around it. From B, 3 pages lie below the window and 509 above. From B +
  // 0x4000 the window of base B would start too low, so the base moves up 2 MiB, leaving 511 below
  // and 1 above.
  const Case cases[] = {
      {B, B, 3, 509, false},
      {B + 0x3000, B, 0, 512, false},
      {B + 0x1000, B, 2, 510, false},
      {B + 0x4000, B + 0x200000, 511, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.free_start);
    fw.clear_log();
    fw.clear_conout();
    // The address line is logged at debug level, which the default level hides.
    stub_log_level = 10;
    Placement p = place(fw, c.free_start);
    ASSERT_EQ(p.status, efi::EFI_SUCCESS);
    EXPECT_EQ(p.image_addr, c.kernel_base + 0x8000);
    EXPECT_EQ(p.image_size, 0u);
    EXPECT_EQ(p.reserve_addr, c.kernel_base + 0x3000);
    EXPECT_EQ(p.reserve_size, 0x2000000u);

    const fake::Call* alloc = fw.last("AllocatePages");
    EXPECT_EQ(alloc->args[0], efi::AllocateAddress);
    EXPECT_EQ(alloc->args[2], 0x2200u);
    EXPECT_EQ(alloc->args[4], c.free_start);
    auto frees = fw.calls_of("FreePages");
    // Freed pages are added up by side of the window, so the sums hold however the frees are split
    // up.
    uint64_t below = 0, above = 0;
    for (const fake::Call* f : frees) {
      EXPECT_EQ(f->result, efi::EFI_SUCCESS);
      (f->args[0] < p.reserve_addr ? below : above) += f->args[1];
    }
    EXPECT_EQ(below, c.freed_below);
    EXPECT_EQ(above, c.freed_above);
    // At least one spare page is left above in these cases, so that free happens each time; the
    // one below is skipped when there is nothing to free.
    EXPECT_EQ(frees.size(), c.freed_below ? 2u : 1u);

    // What stays allocated is exactly the 32 MiB window.
    auto live = fw.page_allocations();
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].start, p.reserve_addr);
    EXPECT_EQ(live[0].pages, 0x2000u);
    EXPECT_EQ(live[0].memory_type, EfiLoaderData);
    EXPECT_TRUE(fw.backed(p.image_addr, 0x1000));

    char debug[128];
    snprintf(debug, sizeof debug, "EFI stub: DEBUG: image addr == 0x%x, reserve_addr == 0x%x\r\n", p.image_addr,
             p.reserve_addr);
    std::string want = debug;
    if (c.info) {
      char info[128];
      snprintf(info, sizeof info, "EFI stub: Free memory starts at 0x%x, setting kernel_base to 0x%x\r\n",
               c.free_start, c.kernel_base);
      want = info + want;
    }
    EXPECT_EQ(fw.conout_utf8(), want);
    // Gives the window back so the next pass starts with no live allocation.
    free_pages_of(p.reserve_size, p.reserve_addr);
  }
}

TEST_F(Memory, PlacementFailures) {
  // The window itself is 32 MiB, but the request includes 2 MiB of slack for aligning it, so this
  // region is refused.
  fw.set_memory_map({{EfiConventionalMemory, 0x80000000, 0x2000}});  // 32 MiB: too small
  Placement p;
  p.status = place_kernel_image(&p.image_addr, &p.image_size, &p.reserve_addr, &p.reserve_size, fw.loaded_image(),
                                fw.image_handle());
  EXPECT_EQ(p.status, efi::EFI_NOT_FOUND);
  EXPECT_EQ(p.image_addr, 0x11u);
  EXPECT_EQ(p.reserve_size, 0x11u);
  EXPECT_EQ(fw.conout_utf8(), "EFI stub: ERROR: Unable to allocate memory for uncompressed kernel.\r\n");

  // A kernel larger than the window from base + 0x8000 to its end is refused
  // before anything is allocated; one that just fits is placed.
  fw.clear_conout();
  fw.clear_log();
  // The window ends at base + 0x2003000 and the kernel starts at base + 0x8000, which leaves
  // 0x1ffb000 bytes. This is one byte more.
  fake::set_unpacked_kernel_size(0x1ffb001);
  p = place(fw, 0x80400000);
  EXPECT_EQ(p.status, efi::EFI_LOAD_ERROR);
  EXPECT_EQ(fw.count("AllocatePages"), 0);
  EXPECT_EQ(fw.conout_utf8(),
            "EFI stub: ERROR: Kernel of 0x1ffb001 bytes does not fit in the 0x1ffb000 bytes of the kernel window\r\n");
  fake::set_unpacked_kernel_size(0x1ffb000);
  EXPECT_EQ(place(fw, 0x80400000).status, efi::EFI_SUCCESS);
}

TEST_F(Memory, MoveKernelImage) {
  fw.set_memory_map({{EfiConventionalMemory, 0x90000000, 0x100}, {EfiConventionalMemory, 0x90200000, 0x100}});
  uint32_t old_addr = 0;
  // The limit forces the source into the first region, leaving 0x90200000 free as the preferred
  // target.
  ASSERT_EQ(alloc_pages_below(0x1000, &old_addr, 0x900fffff), efi::EFI_SUCCESS);
  memcpy(reinterpret_cast<void*>(old_addr), "kernel", 7);

  uint32_t addr = old_addr;
  // Refused before allocating: a null address pointer, an empty image, and an image one byte
  // larger than the space requested for it.
  EXPECT_EQ(move_kernel_image(nullptr, 1, 1, 0, 0, 0), efi::EFI_INVALID_PARAMETER);
  EXPECT_EQ(move_kernel_image(&addr, 0, 0x1000, 0x90200000, 0, 0), efi::EFI_INVALID_PARAMETER);
  EXPECT_EQ(move_kernel_image(&addr, 0x1001, 0x1000, 0x90200000, 0, 0), efi::EFI_INVALID_PARAMETER);
  EXPECT_EQ(addr, old_addr);

  // On success addr is changed to the new place. The source pages are not released, so old_addr
  // can be used again for the next move.
  ASSERT_EQ(move_kernel_image(&addr, 0x1000, 0x1000, 0x90200000, 0x1000, 0), efi::EFI_SUCCESS);
  EXPECT_EQ(addr, 0x90200000u);
  EXPECT_STREQ(reinterpret_cast<const char*>(addr), "kernel");

  // The preferred place is taken: the lowest free place above min instead.
  addr = old_addr;
  // The preferred address is still held by the previous move. Seven bytes cover "kernel" and its
  // terminator, and the allocation may be larger than what is copied.
  ASSERT_EQ(move_kernel_image(&addr, 7, 0x2000, 0x90200000, 0x1000, 0x90000000), efi::EFI_SUCCESS);
  EXPECT_EQ(addr, 0x90000000u);
  EXPECT_STREQ(reinterpret_cast<const char*>(addr), "kernel");

  fw.fail("AllocatePages", efi::EFI_OUT_OF_RESOURCES);
  addr = old_addr;
  // Both the preferred address and the fallback search are refused; the status is that of the
  // search, and addr still names the old image.
  EXPECT_EQ(move_kernel_image(&addr, 7, 0x2000, 0x90200000, 0x1000, 0), efi::EFI_NOT_FOUND);
  EXPECT_EQ(addr, old_addr);
  EXPECT_EQ(fw.conout_utf8(), "EFI stub: ERROR: Failed to allocate usable memory for kernel.\r\n");
}

}  // namespace
