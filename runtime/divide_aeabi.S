@ The 64-bit AEABI division entries return the quotient in r0:r1 and the
@ remainder in r2:r3, which C cannot express; they wrap the C routines and
@ fetch the remainder from the stack. A32 only, no BX (ARMv4 has none).

#ifdef ORVEK_HOSTED_TEST
#define ULDIVMOD orvek___aeabi_uldivmod
#define LDIVMOD orvek___aeabi_ldivmod
#define UDIVMOD64 orvek_rt_udivmod64
#define SDIVMOD64 orvek_rt_sdivmod64
#else
#define ULDIVMOD __aeabi_uldivmod
#define LDIVMOD __aeabi_ldivmod
#define UDIVMOD64 rt_udivmod64
#define SDIVMOD64 rt_sdivmod64
#endif

	.syntax unified
	.arm
	.text

.macro divmod64 entry, helper
	.global	\entry
	.type	\entry, %function
	.p2align 2
\entry:
	stmfd	sp!, {r4, lr}
	sub	sp, sp, #16		@ [sp]: fifth argument, [sp+8]: remainder
	add	r4, sp, #8
	str	r4, [sp]
	bl	\helper
	ldr	r2, [sp, #8]
	ldr	r3, [sp, #12]
	add	sp, sp, #16
	ldmfd	sp!, {r4, pc}
	.size	\entry, . - \entry
.endm

	divmod64 ULDIVMOD, UDIVMOD64
	divmod64 LDIVMOD, SDIVMOD64

	.section .note.GNU-stack, "", %progbits
