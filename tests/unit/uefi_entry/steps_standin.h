// Recording stand-ins for the boot-sequence steps that other topics build,
// so the entry's own order, arguments and releases can be checked alone.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "uefi/graphics.h"
#include "uefi/stub.h"

namespace standin {

struct Steps {
  std::vector<std::string> order;
  // graphics
  bool no_display_record = false;
  efi::EFI_STATUS gop_status = efi::EFI_SUCCESS;
  uint32_t gop_size = 0;
  display_info_record record{};
  std::vector<display_info_record*> dropped;
  // initial RAM disk
  uint32_t initrd_soft = 0, initrd_hard = 0;
  bool initrd_out_null = false;
  // hand-over
  efi::EFI_STATUS handover_status = efi::EFI_UNSUPPORTED;
  bool enter_kernel = false;  // call the hand-over entry instead of failing
  uint32_t image_addr = 0;
  std::string cmdline;
  uint8_t novamap = 0;
};

extern Steps steps;
inline void reset() { steps = Steps{}; }

}  // namespace standin
