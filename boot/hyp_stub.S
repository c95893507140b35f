/* The resident hypervisor stub: a clean HYP configuration and a vector
 * table whose HYP-trap entry answers two service calls from SVC. No stack:
 * it runs before the start-up has one, and HYP never gets one. */
#include "image/layout.h"

	.syntax unified
	.arch armv7-a
	.arch_extension virt
	.arm

	.section .text.hyp_stub, "ax"

/* Outside HYP returns at once. Keeps r0-r11 (only r12 is used). */
	.globl hyp_stub_install
hyp_stub_install:
	mrs	r12, cpsr
	and	r12, r12, #PSR_MODE_MASK
	cmp	r12, #PSR_MODE_HYP
	movne	pc, lr				/* also on cores without BX */

	adr	r12, hyp_stub_vectors
	mcr	p15, 4, r12, c12, c0, 0		/* HVBAR */
	mov	r12, #0
	mcr	p15, 4, r12, c1, c1, 0		/* HCR: no traps, no routing, no stage 2 */
	mcr	p15, 4, r12, c1, c1, 2		/* HCPTR */
	mcr	p15, 4, r12, c1, c1, 3		/* HSTR */
	mcr	p15, 4, r12, c1, c0, 0		/* HSCTLR: MMU and caches off, A32, LE */
	mrc	p15, 4, r12, c1, c1, 1		/* HDCR: keep the counters left to PL1 */
	and	r12, r12, #0x1f
	mcr	p15, 4, r12, c1, c1, 1
	mrc	p15, 0, r12, c1, c0, 0		/* SCTLR */
	orr	r12, r12, #(1 << 5)		/* CP15BEN */
	bic	r12, r12, #((1 << 7) | (1 << 8))	/* ITD, SED */
	bic	r12, r12, #((1 << 19) | (1 << 20))	/* WXN, UWXN */
	mcr	p15, 0, r12, c1, c0, 0
	mrc	p15, 0, r12, c0, c0, 0		/* MIDR -> VPIDR */
	mcr	p15, 4, r12, c0, c0, 0
	mrc	p15, 0, r12, c0, c0, 5		/* MPIDR -> VMPIDR */
	mcr	p15, 4, r12, c0, c0, 5
	mrc	p15, 0, r12, c0, c1, 1		/* ID_PFR1: GIC system registers? */
	tst	r12, #0xf0000000
	beq	1f
	mrc	p15, 4, r12, c12, c9, 5		/* ICC_HSRE */
	orr	r12, r12, #((1 << 0) | (1 << 3))	/* SRE, Enable */
	mcr	p15, 4, r12, c12, c9, 5
	isb
	mrc	p15, 4, r12, c12, c9, 5
	tst	r12, #1
	movne	r12, #0
	mcrne	p15, 4, r12, c12, c11, 0	/* ICH_HCR */
1:	isb
	bx	lr

/* hyp_set_vectors(base): r0 after (0 from the stub). Uses r0, r1. */
	.globl hyp_set_vectors
hyp_set_vectors:
	mov	r1, r0
	mov	r0, #HVC_SET_VECTORS
	hvc	#0
	bx	lr

/* hyp_soft_restart(address): continues at the address in HYP. */
	.globl hyp_soft_restart
hyp_soft_restart:
	mov	r1, r0
	mov	r0, #HVC_SOFT_RESTART
	hvc	#0
	b	.

	.balign 32
	.globl hyp_stub_vectors
hyp_stub_vectors:
	b	.				/* not used */
	b	.				/* undefined instruction */
	b	.				/* HVC in HYP */
	b	.				/* prefetch abort */
	b	.				/* data abort */
	b	hyp_stub_trap_handler		/* HYP trap: HVC from a lower mode */
	b	.				/* IRQ */
	b	.				/* FIQ */

	.globl hyp_stub_trap_handler
hyp_stub_trap_handler:
	cmp	r0, #HVC_SET_VECTORS
	bne	1f
	mcr	p15, 4, r1, c12, c0, 0		/* HVBAR */
	isb
	mov	r0, #0
	eret
1:	cmp	r0, #HVC_SOFT_RESTART
	bxeq	r1				/* stays in HYP, no exception return */
	movw	r0, #(HVC_BAD_CALL & 0xffff)
	movt	r0, #(HVC_BAD_CALL >> 16)
	eret
