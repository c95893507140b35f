// A stand-in for subsystem 1's hand-over entry: it records its arguments and
// jumps back to the test instead of entering a kernel.
//
//   fake::Handover h = fake::run_to_handover([&] { status = uefi_app_start(...); });
//   if (h.entered) { ... h.kernel_destination, h.dtb_address, h.dtb_size ... }
//
// The code under test must hold no objects with destructors across the
// call (the stub holds none): the return is a longjmp.
#pragma once

#include <stdint.h>

#include <functional>

namespace fake {

struct Handover {
  bool entered = false;
  uint32_t kernel_destination = 0;
  uint32_t dtb_address = 0;
  uint32_t dtb_size = 0;
};

// Runs fn; reports whether it reached uefi_handover_entry and with what.
Handover run_to_handover(const std::function<void()>& fn);

}  // namespace fake
