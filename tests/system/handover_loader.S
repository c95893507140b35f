/* Test loader for the UEFI road's hand-over entry: QEMU enters it as a
 * kernel (SVC, or HYP with virtualization=on; MMU off) with its devicetree
 * in r2; it calls uefi_handover_entry(KERNEL_DEST, devicetree, totalsize)
 * in the image that QEMU placed at IMAGE_BASE. ENTRY is the run-time
 * address of the entry, from the image's ELF symbols. With HYP_MMU_ON it
 * first plays a HYP firmware with its own identity map and caches on that
 * takes HYP exceptions in Thumb (HSCTLR.TE set). */
	.syntax unified
	.arch armv7-a
	.arm
	.globl _start
_start:
	mov	r8, r2
#ifdef UNMASK_ASYNC_AND_FIQ
	/* A mask state of our own, which the hand-over must keep. */
	cpsie	af
#endif
#ifdef HYP_MMU_ON
	ldr	r0, =0x000004ff			/* HMAIR0: 0 write-back, 1 device */
	mcr	p15, 4, r0, c10, c2, 0
	ldr	r0, =0x80803500			/* HTCR: 4 GiB, walks inner shareable, write-back */
	mcr	p15, 4, r0, c2, c0, 2
	adr	r0, hyp_table
	mov	r1, #0
	mcrr	p15, 4, r0, r1, c2		/* HTTBR */
	isb
	mcr	p15, 4, r0, c8, c7, 0		/* TLBIALLH */
	dsb
	mrc	p15, 4, r0, c1, c0, 0		/* HSCTLR: M, C, I and TE */
	ldr	r1, =0x40001005
	orr	r0, r0, r1
	mcr	p15, 4, r0, c1, c0, 0
	isb
#endif
	ldr	r2, [r8, #4]			/* totalsize, big-endian */
	rev	r2, r2
	ldr	r0, =KERNEL_DEST
	mov	r1, r8
	ldr	r3, =ENTRY
	blx	r3
	b	.
	.ltorg
#ifdef HYP_MMU_ON
	/* Four 1 GiB blocks: the first (devices) device memory, never executed;
	 * the others normal memory. Access flag and AP[1] set. */
	.balign	32
hyp_table:
	.word	0x00000445, 0x00400000
	.word	0x40000741, 0
	.word	0x80000741, 0
	.word	0xc0000741, 0
#endif
