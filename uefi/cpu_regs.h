// Reads of the few processor registers the UEFI stub looks at. Each is a
// plain function so that off-target tests can link scripted stand-ins
// (tests/unit/fake/cpu_regs.cc) in place of uefi/cpu_regs.cc.
#pragma once

#include <stdint.h>

constexpr uint32_t kCpsrModeMask = 0x1f;
constexpr uint32_t kCpsrModeHyp = 0x1a;
constexpr uint32_t kSctlrMmuEnable = 0x1;

uint32_t read_cpsr();
uint32_t read_sctlr();    // PL1 system control register
uint32_t read_hsctlr();   // hypervisor system control register; only valid in HYP mode
uint32_t read_id_mmfr0(); // memory model feature register 0
