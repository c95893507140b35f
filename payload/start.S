/* Entry of the demo payload. Entered at its first byte under the kernel
 * entry convention (r0, r1, r2 from the loader), at any address, on any core
 * from ARMv4 on: no BX, no instructions of later architectures but the
 * PSCI calls, which only run where a devicetree names PSCI. */
#include "payload.h"

	.syntax unified
	.arm
	.section .text.entry, "ax"
	.global _start
_start:
	b	entry
	.word	PAYLOAD_MAGIC
	.word	0			/* total size, patched */
	.word	0			/* CRC32, patched */

entry:
	mov	r4, r0
	mov	r5, r1
	mov	r6, r2
	mrs	r3, cpsr
	adr	r9, _start		/* where we run */
	ldr	r10, [r9, #PAYLOAD_SIZE_OFFSET]
	/* Globals and stack lie past the last byte, 8-byte aligned. The
	 * payload writes nothing below its end, so the checksum stays valid. */
	add	sp, r9, r10
	add	sp, sp, #7
	bic	sp, sp, #7
	add	sp, sp, #(PAYLOAD_GLOBALS_SIZE + PAYLOAD_STACK_SIZE)
	sub	sp, sp, #ENTRY_STATE_BYTES
	str	r4, [sp, #ENTRY_R0]
	str	r5, [sp, #ENTRY_R1]
	str	r6, [sp, #ENTRY_R2]
	str	r3, [sp, #ENTRY_CPSR]
	str	r9, [sp, #ENTRY_BASE]
	str	r10, [sp, #ENTRY_SIZE]
	mov	r0, sp
	bl	payload_main
1:	b	1b

	.text
	.global read_sctlr
read_sctlr:
	mrc	p15, 0, r0, c1, c0, 0
	mov	pc, lr

	/* Only called in HYP. */
	.global read_hsctlr
read_hsctlr:
	mrc	p15, 4, r0, c1, c0, 0
	mov	pc, lr

	/* ARM semihosting: r0 = operation, r1 = argument block. */
	.global semihosting_call
semihosting_call:
	stmfd	sp!, {r4, lr}
	svc	#0x123456
	ldmfd	sp!, {r4, pc}

	/* PSCI with no arguments beyond the function id. */
	.global psci_call_hvc
psci_call_hvc:
	mov	r1, #0
	mov	r2, #0
	mov	r3, #0
	.inst	0xe1400070		/* hvc #0 */
	mov	pc, lr

	.global psci_call_smc
psci_call_smc:
	mov	r1, #0
	mov	r2, #0
	mov	r3, #0
	.inst	0xe1600070		/* smc #0 */
	mov	pc, lr
