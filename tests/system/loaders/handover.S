/* Test loader: calls the image's UEFI hand-over entry in the state QEMU's
 * -kernel leaves (MMU off; SVC, or HYP with the HYP MMU off when the
 * machine has virtualization=on), as a firmware with its MMU off would.
 *
 * The image lies at IMAGE_ADDR (placed by -device loader, its file being
 * its memory layout); HANDOVER_OFFSET is the link address of
 * uefi_handover_entry. It is called with (KERNEL_DEST, the devicetree from
 * r2, the devicetree's totalsize), in SVC (HYP) or, with SYSTEM_MODE, in
 * System mode.
 */
#if !defined(IMAGE_ADDR) || !defined(HANDOVER_OFFSET) || !defined(KERNEL_DEST)
#error IMAGE_ADDR, HANDOVER_OFFSET and KERNEL_DEST must be given
#endif
	.syntax unified
	.arm
	.text
	.global _start
_start:
	mov	r1, r2
	/* totalsize: big-endian word at offset 4 of the devicetree. */
	ldrb	r2, [r1, #4]
	ldrb	r3, [r1, #5]
	orr	r2, r3, r2, lsl #8
	ldrb	r3, [r1, #6]
	orr	r2, r3, r2, lsl #8
	ldrb	r3, [r1, #7]
	orr	r2, r3, r2, lsl #8
	ldr	r0, =KERNEL_DEST
	ldr	r3, =(IMAGE_ADDR + HANDOVER_OFFSET)
#ifdef SYSTEM_MODE
	/* As a firmware that runs in System mode, which has no SPSR. */
	msr	cpsr_c, #0xdf
#endif
	adr	sp, stack_top
	blx	r3
	b	.			/* never reached */
	.ltorg
	.balign	8
	.space	256
stack_top:
