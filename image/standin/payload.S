/* Stand-in payload for virt: one line on the PL011, then PSCI SYSTEM_OFF
 * (HVC, or SMC when entered in HYP). */
	.arch armv7-a
	.arch_extension virt
	.arch_extension sec
	.arm
	.globl _start
_start:
	ldr	r4, =0x09000000
	adr	r5, text
1:	ldrb	r6, [r5], #1
	cmp	r6, #0
	strne	r6, [r4]
	bne	1b
	ldr	r0, =0x84000008
	mrs	r1, cpsr
	and	r1, r1, #0x1f
	cmp	r1, #0x1a
	beq	2f
	hvc	#0
	b	.
2:	smc	#0
	b	.
text:	.asciz "orvek stand-in payload\n"
	.ltorg
