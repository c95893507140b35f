/* Processor table, cache and MMU control, cache cleaning.
 *
 * Everything here is one input section, .text.cpu, in a fixed order: the
 * cache-on side (page table, MMU and protection-unit routines, the three
 * entries), then cpu_table_dispatch, the table, the off routines and the
 * clean routines.  The hand-over entry cleans from cpu_table_dispatch to its
 * own end, so the second half must stay contiguous and in that order.
 *
 * The code runs before and after self-relocation at any address: the table
 * slots are relative branches and nothing here holds an absolute address.
 * No stack and no memory but the page table (and the clean-by-reading loads).
 *
 * Registers:
 *   r4  kernel destination, bit 0 = caches_deferred (read, never written)
 *   r7, r8, sp: the start-up's; never touched
 *   r0, r1  caches_clean range [start, end)
 *   r3  slot offset for the dispatch
 *   r9  MIDR as the dispatch read it (the routines may use it)
 *   r0-r3, r5, r6, r9-r12, lr and the flags are free; lr holds the return
 *   to the caller of caches_on/off/clean, and every routine returns with
 *   mov pc, lr (no BX: the SA-1100 has none). */
#include "image/layout.h"
#include "boot/cpu/cp15.h"

	.syntax unified
	.arm
	.section .text.cpu, "ax", %progbits
	.balign 32

	.global cpu_code_start
cpu_code_start:
#include "boot/cpu/page_table.inc"
#include "boot/cpu/mmu_on.inc"
#include "boot/cpu/mpu_on.inc"
#include "boot/cpu/dispatch.inc"
#include "boot/cpu/caches_off.inc"
#include "boot/cpu/caches_clean.inc"
	.global cpu_code_end
cpu_code_end:
