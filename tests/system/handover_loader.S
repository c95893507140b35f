/* Test loader for the UEFI road's hand-over entry: QEMU enters it as a
 * kernel (SVC, or HYP with virtualization=on; MMU off) with its devicetree
 * in r2; it calls uefi_handover_entry(KERNEL_DEST, devicetree, totalsize)
 * in the image that QEMU placed at IMAGE_BASE. ENTRY is the run-time
 * address of the entry, from the image's ELF symbols. */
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
	ldr	r2, [r8, #4]			/* totalsize, big-endian */
	rev	r2, r2
	ldr	r0, =KERNEL_DEST
	mov	r1, r8
	ldr	r3, =ENTRY
	blx	r3
	b	.
	.ltorg
