/* Test loader run by QEMU's -kernel: enters the image that -device loader
 * put at IMAGE_ADDR with r2 = TREE_ADDR, a devicetree placed there the same
 * way, as a boot loader that chose both addresses would. With ALIGN_CHECK
 * it turns alignment checking on first (SCTLR.A), so that an unaligned
 * word access faults instead of passing unseen. */
#if !defined(IMAGE_ADDR) || !defined(TREE_ADDR)
#error IMAGE_ADDR and TREE_ADDR must be given
#endif
	.syntax unified
	.arm
	.text
	.global _start
_start:
#ifdef ALIGN_CHECK
	mrc	p15, 0, r0, c1, c0, 0
	orr	r0, r0, #(1 << 1)
	mcr	p15, 0, r0, c1, c0, 0
#endif
	mov	r0, #0
	ldr	r2, =TREE_ADDR
	ldr	r3, =IMAGE_ADDR
	mov	pc, r3
	.ltorg
