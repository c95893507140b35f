/* Test loader: enters an image in FIQ mode.
 *
 * Started by QEMU's -kernel on virt (SVC, r1 = machine type, r2 = the
 * devicetree), with the image placed at IMAGE_ADDR by -device loader. FIQ
 * mode has r8-r12 of its own: the loader leaves other values in the shared
 * bank (0 in r8-r12) and different ones in FIQ's, so an image that keeps a
 * boot-loader register in one of them across its switch to supervisor mode
 * loses it.
 */
#ifndef IMAGE_ADDR
#error IMAGE_ADDR must be given
#endif
#define MODE_FIQ 0x11
#define PSR_IF 0xc0

	.syntax unified
	.arm
	.text
	.global _start
_start:
	mov	r8, #0
	mov	r9, #0
	mov	r10, #0
	mov	r11, #0
	mov	r12, #0
	ldr	r3, =IMAGE_ADDR
	msr	cpsr_c, #(MODE_FIQ | PSR_IF)
	ldr	r8, =0x5a5a5a5a
	ldr	r9, =0xa5a5a5a5
	mov	r0, #0
	mov	pc, r3
	.ltorg
