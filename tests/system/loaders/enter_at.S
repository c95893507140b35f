/* Test loader run by QEMU's -kernel: enters the image that -device loader
 * put at IMAGE_ADDR, as a boot loader that chose that address would: with
 * r0-r2 as QEMU set them (r2 = its devicetree), or with r0 = 0, r1 = 0 and
 * r2 = TREE when a tree of the test's own lies there. */
#ifndef IMAGE_ADDR
#error IMAGE_ADDR must be given
#endif
	.syntax unified
	.arm
	.text
	.global _start
_start:
#ifdef TREE
	mov	r0, #0
	mov	r1, #0
	ldr	r2, =TREE
#endif
	ldr	r3, =IMAGE_ADDR
	mov	pc, r3
	.ltorg
