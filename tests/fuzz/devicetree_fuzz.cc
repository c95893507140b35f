// The kernel's devicetree built from any source tree, under the fake
// firmware: the firmware's configuration-table tree (placed 8-aligned and
// 4-aligned; a block of exactly its size), and a "dtb=" file. Whatever the
// source, the step either hands over a valid packed tree or fails cleanly.
#include <vector>

#include "fake/firmware.h"
#include "fake/handover.h"
#include "uefi_road/fake_volume.h"
#include "fuzz_support.h"
#include "libfdt.h"
#include "uefi/cpu_state.h"
#include "uefi/devicetree.h"
#include "uefi/stub.h"

namespace {

constexpr uint32_t kKernel = 0x80208000;

void hand_over(fake::Firmware& fw, const char* cmdline) {
  opt_novamap = 0;
  opt_disable_pci_dma = 0;
  if (record_cpu_state_and_check_lpae() != efi::EFI_SUCCESS) __builtin_trap();
  efi::EFI_STATUS status = efi::EFI_SUCCESS;
  const fake::Handover h = fake::run_to_handover(
      [&] { status = hand_over_with_dtb(fw.image_handle(), fw.loaded_image(), kKernel, cmdline); });
  if (h.entered) {
    const void* tree = reinterpret_cast<const void*>(h.dtb_address);
    if (fdt_check_header(tree) != 0 || h.dtb_size != fdt_totalsize(tree) || fdt_num_mem_rsv(tree) != 0)
      __builtin_trap();
  } else if (status != efi::EFI_LOAD_ERROR) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The firmware's table: as long as its header says.
  if (const size_t n = fuzz::tree_bytes(data, size); n != 0) {
    for (size_t misalign : fuzz::kTreePlacements) {
      fuzz::Placed tree(data, n, misalign);
      fake::Firmware fw;
      fake::use(fw);
      fw.add_config_table(efi::EFI_DTB_TABLE_GUID, tree.data());
      hand_over(fw, "console=ttyAMA0");
    }
  }
  // A file: all its bytes are read, whatever its header says.
  {
    fake::Firmware fw;
    fake::use(fw);
    road::Disks disks(fw);
    disks.image_volume.add(u"board.dtb", std::vector<uint8_t>(data, data + size));
    fw.set_load_options(u"dtb=/board.dtb");
    hand_over(fw, "dtb=/board.dtb");
  }
  return 0;
}
