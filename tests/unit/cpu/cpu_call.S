/* Calls a cache routine the way the start-up does: kernel destination in
 * r4, range in r0/r1, no stack for the callee.  Returns a mask of the
 * start-up registers the callee failed to keep: 1 r4, 2 r7, 4 r8, 8 sp.
 *   uint32_t cpu_call(uint32_t entry, uint32_t r0, uint32_t r1, uint32_t r4) */
	.syntax unified
	.arm
	.text
	.global cpu_call
	.type cpu_call, %function
cpu_call:
	push	{r4-r11, lr}
	ldr	r5, .Lsaved_a
.La:	add	r5, pc, r5
	str	sp, [r5]
	str	r3, [r5, #4]
	mov	r12, r0
	mov	r0, r1
	mov	r1, r2
	mov	r4, r3
	ldr	r7, =0x77777777
	ldr	r8, =0x88888888
	adr	lr, 1f
	mov	pc, r12
1:	ldr	r5, .Lsaved_b
.Lb:	add	r5, pc, r5
	mov	r0, #0
	ldr	r1, [r5]
	cmp	r1, sp
	orrne	r0, r0, #8
	movne	sp, r1
	ldr	r1, [r5, #4]
	cmp	r1, r4
	orrne	r0, r0, #1
	ldr	r1, =0x77777777
	cmp	r1, r7
	orrne	r0, r0, #2
	ldr	r1, =0x88888888
	cmp	r1, r8
	orrne	r0, r0, #4
	pop	{r4-r11, pc}
.Lsaved_a:
	.word	saved - (.La + 8)
.Lsaved_b:
	.word	saved - (.Lb + 8)
	.ltorg
	.size cpu_call, . - cpu_call

	.bss
	.balign 4
saved:	.space	8
	.section .note.GNU-stack, "", %progbits
