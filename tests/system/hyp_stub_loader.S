/* Exercises the image's hypervisor stub. QEMU enters this in HYP (as a
 * -kernel); the image lies at IMAGE_BASE and INSTALL / TRAP are the run-time
 * addresses of hyp_stub_install and hyp_stub_trap_handler. The test stops at
 * each global label below with a hardware breakpoint and reads registers. */
	.syntax unified
	.arch armv7-a
	.arch_extension virt
	.arm
	.globl _start
_start:
	/* A dirty hypervisor configuration for the install to clean up. */
#ifdef GICV3
	mrc	p15, 4, r0, c12, c9, 5		/* ICC_HSRE: interface off */
	bic	r0, r0, #9
	mcr	p15, 4, r0, c12, c9, 5
	isb
	mov	r0, #1
	mcr	p15, 4, r0, c12, c11, 0		/* ICH_HCR.En */
#endif
	mov	r0, #0x10
	mcr	p15, 4, r0, c1, c1, 0		/* HCR.IMO */
	mov	r0, #0x400
	mcr	p15, 4, r0, c1, c1, 2		/* HCPTR.TCP10 */
	mov	r0, #0x8000
	mcr	p15, 4, r0, c1, c1, 3		/* HSTR.T15 */
	mrc	p15, 4, r0, c1, c1, 1
	orr	r0, r0, #0xe0
	mcr	p15, 4, r0, c1, c1, 1		/* HDCR: bits above the counter field */
	mrc	p15, 0, r0, c1, c0, 0
	bic	r0, r0, #(1 << 5)		/* CP15BEN off */
	orr	r0, r0, #(1 << 8)		/* SED on */
	mcr	p15, 0, r0, c1, c0, 0
	ldr	r0, =0x12345678
	mcr	p15, 4, r0, c0, c0, 0		/* VPIDR */
	mcr	p15, 4, r0, c0, c0, 5		/* VMPIDR */

	mov	r0, #0x11
	mov	r1, #0x22
	mov	r2, #0x33
	mov	r3, #0x44
	ldr	r12, =INSTALL
	blx	r12
	mrc	p15, 0, r6, c0, c0, 5		/* MPIDR, for the test to compare */
#ifdef GICV3
	mrc	p15, 4, r7, c12, c9, 5		/* ICC_HSRE */
	mrc	p15, 4, r8, c12, c11, 0		/* ICH_HCR */
#endif
	.globl installed
installed:
	/* To SVC, as the start-up does. */
	mrs	r0, cpsr
	bic	r0, r0, #0xff
	orr	r0, r0, #0xd3
	msr	spsr_cxsf, r0
	adr	r0, in_svc
	msr	elr_hyp, r0
	eret
in_svc:
	mov	r0, #0x55
	mov	r1, #0x66
	mov	r2, #0x77
	mov	r3, #0x88
	ldr	r12, =INSTALL
	blx	r12				/* outside HYP: no effect */
	.globl svc_install_done
svc_install_done:
	mov	r0, #0				/* set the HYP vector base */
	adr	r1, loader_vectors
	mov	r5, #0x5a
	hvc	#0
	.globl set_done
set_done:
	mov	r0, #2				/* no such call */
	ldr	r1, =0x12345678
	hvc	#0
	.globl bad_done
bad_done:
	mov	r0, #1				/* continue in HYP */
	adr	r1, in_hyp
	hvc	#0
	.globl after_restart
after_restart:
	b	.
	.globl in_hyp
in_hyp:
	b	.

	.balign 32
loader_vectors:					/* the stub's handler behind our own table */
	.rept 5
	b	.
	.endr
	ldr	pc, =TRAP
	b	.
	b	.
	.ltorg
