/* Test loader: calls the image's UEFI hand-over entry as a firmware that
 * runs in SVC with a flat mapping and the caches on would. It turns them
 * on through the image's own caches_on, with the page table in the 16 KiB
 * below FIRMWARE_KD, then calls uefi_handover_entry(KERNEL_DEST, the
 * devicetree from r2, its totalsize).
 *
 * The image lies at IMAGE_ADDR (placed by -device loader); CACHES_ON_OFFSET
 * and HANDOVER_OFFSET are the link addresses of the two entries.
 */
#if !defined(IMAGE_ADDR) || !defined(CACHES_ON_OFFSET) || !defined(HANDOVER_OFFSET) || \
	!defined(KERNEL_DEST) || !defined(FIRMWARE_KD)
#error IMAGE_ADDR, CACHES_ON_OFFSET, HANDOVER_OFFSET, KERNEL_DEST and FIRMWARE_KD must be given
#endif
	.syntax unified
	.arch armv7-a
	.arm
	.text
	.global _start
_start:
	mov	r8, r2			/* caches_on keeps r8 */
	ldr	r4, =FIRMWARE_KD
	ldr	r3, =(IMAGE_ADDR + CACHES_ON_OFFSET)
	blx	r3
	mov	r1, r8
	ldr	r2, [r1, #4]		/* totalsize, big-endian */
	rev	r2, r2
	ldr	r0, =KERNEL_DEST
	ldr	r3, =(IMAGE_ADDR + HANDOVER_OFFSET)
	adr	sp, stack_top
	blx	r3
	b	.			/* never reached */
	.ltorg
	.balign	8
	.space	256
stack_top:
