/* Test loader: enters an image with alignment checking on (SCTLR.A), so
 * that an unaligned word access faults instead of passing unseen.
 *
 * Started by QEMU's -kernel on virt (SVC, r1 = machine type, r2 = the
 * devicetree), with the image placed at IMAGE_ADDR by -device loader.
 */
#ifndef IMAGE_ADDR
#error IMAGE_ADDR must be given
#endif
	.syntax unified
	.arm
	.text
	.global _start
_start:
	mrc	p15, 0, r0, c1, c0, 0
	orr	r0, r0, #(1 << 1)		/* A: alignment check */
	mcr	p15, 0, r0, c1, c0, 0
	mov	r0, #0
	ldr	r3, =IMAGE_ADDR
	mov	pc, r3
	.ltorg
