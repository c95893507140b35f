/* Test loader: enters an image in User mode.
 *
 * Started by QEMU's -kernel on virt (SVC, r1 = machine type, r2 = the
 * devicetree), with the image placed at IMAGE_ADDR by -device loader. It
 * installs an SVC handler that answers the semihosting request to enter
 * supervisor mode (SVC 0x123456 with r0 = 0x17), which QEMU itself does not
 * answer from User mode, drops to User mode and jumps to the image with the
 * boot loader's registers. Each answered request prints one line on the
 * PL011, so a test can count them.
 */
#ifndef IMAGE_ADDR
#error IMAGE_ADDR must be given
#endif
#define UART 0x09000000
#define MODE_USR 0x10
#define MODE_SVC 0x13
#define PSR_IF 0xc0

	.syntax unified
	.arm
	.text
	.global _start
_start:
	mov	r5, r1
	mov	r6, r2
	adr	r0, vectors
	mcr	p15, 0, r0, c12, c0, 0		/* VBAR */
	isb
	adr	r0, _start
	ldr	sp, stack_offset
	add	sp, sp, r0
	adr	r0, msg_enter
	bl	puts
	mov	r0, #0
	mov	r1, r5
	mov	r2, r6
	ldr	r3, =IMAGE_ADDR		/* lr is banked: not usable across the switch */
	msr	cpsr_c, #(MODE_USR | PSR_IF)
	mov	pc, r3

	.balign 32
vectors:
	b	.			/* reset */
	b	.			/* undefined */
	b	svc_handler
	b	.			/* prefetch abort */
	b	.			/* data abort */
	b	.
	b	.			/* irq */
	b	.			/* fiq */

svc_handler:
	push	{r0-r3, r12, lr}
	ldr	r2, [lr, #-4]
	bic	r2, r2, #0xff000000
	ldr	r3, =0x123456
	cmp	r2, r3
	bne	.			/* anything else: stay here */
	cmp	r0, #0x17
	bne	.
	adr	r0, msg_answer
	bl	puts
	/* Return to the caller in SVC mode, interrupts as they were. */
	mrs	r0, spsr
	bic	r0, r0, #0x1f
	orr	r0, r0, #MODE_SVC
	msr	spsr_cxsf, r0
	pop	{r0-r3, r12, lr}
	movs	pc, lr

	/* r0 = NUL-terminated text; uses r0-r3. */
puts:
	ldr	r1, =UART
1:	ldrb	r2, [r0], #1
	cmp	r2, #0
	moveq	pc, lr
2:	ldr	r3, [r1, #0x18]
	tst	r3, #0x20
	bne	2b
	str	r2, [r1]
	b	1b

stack_offset:
	.word	svc_stack_top - _start
msg_enter:
	.asciz	"orvek-loader: entering the image in usr\n"
msg_answer:
	.asciz	"orvek-loader: answered semihosting 0x17\n"
	.ltorg
	.balign 8
	.space	1024
svc_stack_top:
