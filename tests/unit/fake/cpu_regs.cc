// Stand-ins of the register reads of uefi/cpu_regs.h.
#include "fake/cpu_regs.h"

#include "uefi/cpu_regs.h"

namespace fake {
// Each read function returns the matching scripted field of cpu and counts the call, so tests can
// tell which registers were read.
CpuRegs cpu;
}

uint32_t read_cpsr() {
  ++fake::cpu.cpsr_reads;
  return fake::cpu.cpsr;
}
uint32_t read_sctlr() {
  ++fake::cpu.sctlr_reads;
  return fake::cpu.sctlr;
}
uint32_t read_hsctlr() {
  ++fake::cpu.hsctlr_reads;
  return fake::cpu.hsctlr;
}
uint32_t read_id_mmfr0() {
  ++fake::cpu.id_mmfr0_reads;
  return fake::cpu.id_mmfr0;
}
