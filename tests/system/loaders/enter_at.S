/* Test loader run by QEMU's -kernel: enters the image that -device loader
 * put at IMAGE_ADDR, with r0-r2 as QEMU set them (r2 = its devicetree), as
 * a boot loader that chose that address would. */
#ifndef IMAGE_ADDR
#error IMAGE_ADDR must be given
#endif
	.syntax unified
	.arm
	.text
	.global _start
_start:
	ldr	r3, =IMAGE_ADDR
	mov	pc, r3
	.ltorg
