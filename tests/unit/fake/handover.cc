/*
 * A setjmp in run_to_handover gives uefi_handover_entry a place to longjmp to, so the hand-over
 * comes back to the test with its arguments in g_last.
 */
#include "fake/handover.h"

#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>

#include "uefi/stub.h"

namespace fake {
namespace {
jmp_buf* g_return = nullptr;
Handover g_last;
}  // namespace

Handover run_to_handover(const std::function<void()>& fn) {
  jmp_buf here;
  // Not changed after setjmp, so still valid after the longjmp; restoring it lets runs nest.
  jmp_buf* outer = g_return;
  g_last = Handover{};
  g_return = &here;
  if (setjmp(here) == 0) fn();
  g_return = outer;
  return g_last;
}

}  // namespace fake

extern "C" void uefi_handover_entry(uint32_t kernel_destination, uint32_t dtb_address, uint32_t dtb_size) {
  if (!fake::g_return) {
    fprintf(stderr, "fake: uefi_handover_entry reached outside run_to_handover\n");
    abort();
  }
  fake::g_last = {true, kernel_destination, dtb_address, dtb_size};
  longjmp(*fake::g_return, 1);
}
