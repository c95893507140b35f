// Reads of the few processor registers the UEFI stub looks at. Each is a
// plain function so that off-target tests can link scripted stand-ins
// (tests/unit/fake/cpu_regs.cc) in place of uefi/cpu_regs.cc.
#pragma once

#include <stdint.h>

#include "boot/cpu/cp15.h"
#include "image/layout.h"

constexpr uint32_t kCpsrModeMask = PSR_MODE_MASK;
constexpr uint32_t kCpsrModeHyp = PSR_MODE_HYP;
constexpr uint32_t kSctlrMmuEnable = SCTLR_M;

uint32_t read_cpsr();
uint32_t read_sctlr();    // PL1 system control register
uint32_t read_hsctlr();   // hypervisor system control register; only valid in HYP mode
uint32_t read_id_mmfr0(); // memory model feature register 0
