/* The boot-loader road: from the branch at offset 0x20 to the kernel.
 *
 * Runs at any address with no global data until the address-table fix-up.
 * Named values live in registers (image/layout.h): r4 kernel destination
 * (bit 0: caches deferred), r7 machine type, r8 boot data pointer; the
 * entry CPSR is kept in the SPSR of the working mode. */
#include "image/layout.h"
#include "boot/hyp_to_svc.inc"

	.syntax unified
	.arch armv7-a
	.arch_extension virt
	.arm

	.section .text.startup, "ax"
	.globl startup
startup:
	/* Only instructions every core has until the mode is known. Until
	 * the switch to SVC, r6 keeps the entry CPSR and r5 the boot data
	 * pointer: FIQ mode has r8-r12 of its own, which SVC does not see.
	 * The stub leaves r0-r11. */
	mrs	r6, cpsr
	bl	hyp_stub_install
	mov	r7, r1
	mov	r5, r2

	/* A User-mode start asks the debugger for supervisor mode. */
	tst	r6, #3
	bne	1f
	mov	r0, #SEMIHOSTING_ENTER_SVC
	svc	SEMIHOSTING_SVC_NUMBER
1:
	/* Supervisor mode, IRQ and FIQ masked; from HYP by exception return. */
	mrs	r0, cpsr
	and	r0, r0, #PSR_MODE_MASK
	cmp	r0, #PSR_MODE_HYP
	bne	2f
	hyp_to_svc in_svc
2:	msr	cpsr_c, #PSR_SVC_MASKED
in_svc:
	msr	spsr_cxsf, r6			/* entry_mode */
	mov	r8, r5

	/* Start of RAM: a guess from our own address, corrected from the tree. */
	adr	r0, startup
	bic	r0, r0, #RAM_GUESS_MASK
	adr	r1, constant_stack_top
	ldr	r2, [r1]
	add	sp, r1, r2
	mov	r1, r8
	bl	find_memory_start
	add	r4, r0, #KERNEL_OFFSET

	/* Turn the caches on now unless the kernel lies just above us, where
	 * the page table and the kernel would land on the image. */
	ldr	r1, constant_cache_on_bound
cache_bound_use:
	add	r1, pc, r1			/* pc = cache_bound_use + 8 */
	adr	r0, cache_bound_use
	cmp	r0, r4
	bhs	3f
	cmp	r4, r1
	orrlo	r4, r4, #1			/* caches_deferred */
	blo	reload_point
3:	bl	caches_on

	.balign RELOCATION_BLOCK
	.globl reload_point
reload_point:
	adr	r1, constant_stack_top
	ldr	r2, [r1]
	add	sp, r1, r2
	ldr	r3, constant_bss_distance
	add	r3, r1, r3			/* r3 = run-time start of BSS */
	bl	read_unpacked_size		/* r0 = unpacked_size */
	add	r1, sp, #BOOT_HEAP_SIZE
	add	r1, r1, #PAGE_TABLE_SIZE	/* limit */
	bic	r2, r4, #1			/* kernel_destination */
	cmp	r2, r1
	bhs	address_table_fixup
	add	r5, r2, r0			/* end of the unpacked kernel */
	adr	r1, address_table_fixup
	cmp	r5, r1
	bls	address_table_fixup

	/* Move the image above the unpacked kernel and restart there. */
	add	r5, r5, #RELOCATION_SLACK
	bic	r5, r5, #0xff			/* relocation_base */
	adr	r6, reload_point
	bic	r6, r6, #(RELOCATION_BLOCK - 1)	/* source start */
	sub	r3, r3, r6
	add	r3, r3, #(RELOCATION_BLOCK - 1)
	bic	r3, r3, #(RELOCATION_BLOCK - 1)	/* length */

	mrs	r0, spsr
	and	r0, r0, #PSR_MODE_MASK
	cmp	r0, #PSR_MODE_HYP
	bne	4f
	adr	r0, hyp_stub_vectors_ref
	ldr	r1, [r0]
	add	r0, r0, r1			/* run-time hyp_stub_vectors */
	sub	r0, r0, r6
	add	r0, r0, r5
	bl	hyp_set_vectors			/* keeps r3 and up */
4:
	add	r11, r6, r3			/* source end */
	add	r12, r5, r3			/* destination end */
	mov	lr, r6
5:	ldmdb	r11!, {r0-r3, r5, r6, r9, r10}
	stmdb	r12!, {r0-r3, r5, r6, r9, r10}
	cmp	r11, lr
	bhi	5b

	/* Clean the copy and the BSS and stack behind it. The copy's stack top
	 * stays in sp across the clean: it tells where the copy lies. */
	sub	r0, r12, lr			/* offset */
	add	sp, sp, r0
	mov	r0, r12				/* relocation_base */
	mov	r1, sp
	bl	caches_clean
	adr	r1, constant_stack_top
	ldr	r2, [r1]
	add	r1, r1, r2
	sub	r0, sp, r1			/* offset */
	adr	r1, reload_point
	add	pc, r1, r0

	/* Join point of the hand-over from the UEFI road: r4, r7, r8, the SPSR
	 * and sp are set. */
	.globl address_table_fixup
address_table_fixup:
	adr	r0, startup_constants
	ldmia	r0, {r1, r2, r3, r5, r6}	/* self, BSS start/end, table start/end (link) */
	subs	r0, r0, r1			/* load_offset */
	beq	7f
	add	r2, r2, r0
	add	r3, r3, r0
	add	r5, r5, r0
	add	r6, r6, r0
6:	ldr	r1, [r5]
	add	r1, r1, r0
	str	r1, [r5], #4
	cmp	r5, r6
	blo	6b
7:	mov	r0, #0
8:	cmp	r2, r3
	strlo	r0, [r2], #4
	blo	8b

	tst	r4, #1
	bicne	r4, r4, #1
	blne	caches_on

	mov	r0, r4
	adr	r1, constant_stack_top
	ldr	r2, [r1]
	add	r1, r1, r2			/* stack top = boot heap start */
	add	r2, r1, #BOOT_HEAP_SIZE
	mov	r3, r7
	bl	decompress_payload

	bl	read_unpacked_size
	mov	r1, r0
	mov	r0, r4
	add	r1, r1, r4
	bl	caches_clean
	bl	caches_off

	/* Kernel entry by entry_mode. System mode (a UEFI firmware's) has no
	 * SPSR to hold it and never came from HYP. */
	mrs	r0, cpsr
	and	r0, r0, #PSR_MODE_MASK
	cmp	r0, #PSR_MODE_SYS
	mrsne	r0, spsr
	andne	r0, r0, #PSR_MODE_MASK
	cmp	r0, #PSR_MODE_HYP
	bne	enter_kernel
	adr	r0, kernel_entry_vectors_ref
	ldr	r1, [r0]
	add	r0, r0, r1
	bl	hyp_set_vectors
	hvc	#0
	b	.

/* r0 = decompressed_size_word, assembled byte by byte (it need not be
 * aligned). Uses r0-r2 only. */
read_unpacked_size:
	adr	r0, constant_size_word
	ldr	r1, [r0]
	add	r0, r0, r1
	ldrb	r1, [r0, #3]
	ldrb	r2, [r0, #2]
	orr	r1, r2, r1, lsl #8
	ldrb	r2, [r0, #1]
	orr	r1, r2, r1, lsl #8
	ldrb	r2, [r0]
	orr	r0, r2, r1, lsl #8
	mov	pc, lr

hyp_stub_vectors_ref:
	.word	hyp_stub_vectors - hyp_stub_vectors_ref
kernel_entry_vectors_ref:
	.word	kernel_entry_vectors - kernel_entry_vectors_ref

	/* Right after the start-up's last instruction. */
	.balign 4
	.globl startup_constants
startup_constants:
	.word	startup_constants		/* its own link address */
	.word	__bss_start
	.word	__bss_end
	.word	address_table
	.word	address_table_end
constant_stack_top:
	.word	__stack_top - constant_stack_top
constant_bss_distance:
	.word	__bss_start - constant_stack_top
constant_cache_on_bound:
	.word	__cache_on_bound - (cache_bound_use + 8)
constant_size_word:
	.word	decompressed_size_word - constant_size_word
