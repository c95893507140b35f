/* Starts the image at its link address 0 the way a boot loader would:
 * r0 = 0, r1 = machine type 0 (none), r2 = the devicetree at DTB. */
	.arm
	.globl _start
_start:
	mov	r0, #0
	mov	r1, #0
	ldr	r2, =DTB
	mov	pc, #0
	.ltorg
