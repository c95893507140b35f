/* Kernel entry: r0 = 0, r1 = machine type, r2 = devicetree or tag list,
 * pc = kernel destination, in the mode this runs in. No stack. */
#include "image/layout.h"

	.syntax unified
	.arch armv7-a
	.arch_extension virt
	.arm

	.section .text.kernel_entry, "ax"

	/* HVBAR points here just before the kernel is entered in HYP. */
	.balign 32
	.globl kernel_entry_vectors
kernel_entry_vectors:
	b	.				/* not used */
	b	.				/* undefined instruction */
	b	hyp_mmu_off_and_enter		/* HVC in HYP (UEFI road, HYP MMU on) */
	b	.				/* prefetch abort */
	b	.				/* data abort */
	b	enter_kernel			/* HYP trap: HVC from SVC */
	b	.				/* IRQ */
	b	.				/* FIQ */

	.globl enter_kernel
enter_kernel:
	mov	r0, #0
	mov	r1, REG_MACHINE_TYPE
	mov	r2, REG_BOOT_DATA
	mov	pc, REG_KERNEL_DEST		/* no BX: ARMv4 cores lack it */

	.globl hyp_mmu_off_and_enter
hyp_mmu_off_and_enter:
	mrc	p15, 4, r0, c1, c0, 0		/* HSCTLR */
	bic	r0, r0, #((1 << 0) | (1 << 2))	/* M, C */
	mcr	p15, 4, r0, c1, c0, 0
	isb
	b	enter_kernel
