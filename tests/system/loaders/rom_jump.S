/* Test loader for boards that start in their boot ROM or flash: enters the
 * image at IMAGE_ADDR (placed there by -device loader) with r0 = 0,
 * r1 = MACHINE_TYPE and r2 = 0 (no devicetree or tag list, so the image
 * keeps its guess of the start of RAM). Plain ARMv4 code. */
#ifndef IMAGE_ADDR
#error IMAGE_ADDR must be given
#endif
#ifndef MACHINE_TYPE
#define MACHINE_TYPE 0
#endif
	.syntax unified
	.arm
	.text
	.global _start
_start:
	mov	r0, #0
	ldr	r1, =MACHINE_TYPE
	mov	r2, #0
	ldr	r3, =IMAGE_ADDR
	mov	pc, r3
	.ltorg
