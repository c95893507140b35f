// The processor state left for the kernel: the status and system control
// registers as the firmware started the image and as they are at the
// hand-over (configuration table ORVEK_CPU_STATE_CONFIG_GUID).
#pragma once

#include <stdint.h>

struct cpu_state_record {
  uint32_t entry_cpsr;
  uint32_t entry_sctlr;  // HSCTLR when entered in HYP mode
  uint32_t exit_cpsr;
  uint32_t exit_sctlr;
};
static_assert(sizeof(cpu_state_record) == 16);

// The installed record, or null before the first step of the boot sequence.
cpu_state_record* installed_cpu_state();
