// Scripted processor registers for off-target tests: the stand-ins of
// uefi/cpu_regs.h read these values. A new fake::Firmware resets them to a
// core as EDK2 starts an application on QEMU virt (SVC, MMU on, LPAE).
#pragma once

#include <stdint.h>

namespace fake {

struct CpuRegs {
  uint32_t cpsr = 0x600001d3;      // SVC, A/I/F masked
  uint32_t sctlr = 0x00c5187d;     // MMU, caches on
  uint32_t hsctlr = 0x30c50838;    // only read in HYP mode
  uint32_t id_mmfr0 = 0x10201105;  // VMSAv7 with long descriptors (field 5)
  int cpsr_reads = 0, sctlr_reads = 0, hsctlr_reads = 0, id_mmfr0_reads = 0;
};

extern CpuRegs cpu;

}  // namespace fake
