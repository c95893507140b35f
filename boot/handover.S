/* uefi_handover_entry(kernel_destination, devicetree, devicetree_size):
 * the UEFI stub's last call, after ExitBootServices. Settles the mode and
 * the caches for the state the firmware left, cleans what must reach
 * memory, and joins the start-up at the address-table fix-up. Never
 * returns. Register roles as in the start-up (image/layout.h); r7 holds the
 * devicetree size until the machine type replaces it. */
#include "image/layout.h"
#include "boot/hyp_to_svc.inc"

	.syntax unified
	.arch armv7-a
	.arch_extension virt
	.arm

	.section .text.handover, "ax"
	.globl uefi_handover_entry
uefi_handover_entry:
	mov	r4, r0				/* kernel_destination, caches_deferred clear */
	mov	r8, r1				/* boot_data_pointer: the devicetree */
	mov	r7, r2				/* devicetree size, for now */

	/* The code that runs with the caches going off, this entry included. */
	adr	r0, cpu_code_ref
	ldr	r1, [r0]
	add	r0, r0, r1			/* cpu_table_dispatch */
	adr	r1, handover_end
	bl	caches_clean

	/* entry_mode in the SPSR; System mode has none, and a firmware there
	 * cannot be in HYP, which is all the kernel entry asks of it. */
	mrs	r0, cpsr
	and	r1, r0, #PSR_MODE_MASK
	cmp	r1, #PSR_MODE_SYS
	msrne	spsr_cxsf, r0
	cmp	r1, #PSR_MODE_HYP
	bne	other_mode

	mrc	p15, 4, r0, c1, c0, 0		/* HSCTLR */
	tst	r0, #1
	beq	hyp_mmu_off
	/* HYP with the firmware's HYP translation: stay, take HYP exceptions
	 * in A32 and send the final HVC to the kernel-entry vectors. */
	bic	r0, r0, #(1 << 30)		/* TE */
	mcr	p15, 4, r0, c1, c0, 0
	adr	r0, kernel_entry_vectors_distance
	ldr	r1, [r0]
	add	r0, r0, r1
	mcr	p15, 4, r0, c12, c0, 0		/* HVBAR */
	isb
	b	devicetree_clean

hyp_mmu_off:
	/* As on the boot-loader road: the stub, then SVC with IRQ, FIQ and
	 * asynchronous aborts masked; the kernel is entered in HYP. */
	bl	hyp_stub_install		/* keeps r0-r11 */
	hyp_to_svc 1f
1:	mov	r0, #PSR_MODE_HYP
	msr	spsr_cxsf, r0			/* entry_mode: HYP */
	orr	r4, r4, #1			/* caches_deferred */
	b	devicetree_clean

other_mode:
	/* Keep the firmware's mode and masks; caches on later if its MMU is off. */
	mrc	p15, 0, r0, c1, c0, 0		/* SCTLR */
	tst	r0, #1
	orreq	r4, r4, #1			/* caches_deferred */

devicetree_clean:
	mov	r0, r8
	add	r1, r8, r7
	bl	caches_clean			/* no data-cache clean while deferred */

	adr	r0, handover_stack_top
	ldr	r1, [r0]
	add	sp, r0, r1
	mov	r7, #MACHINE_TYPE_UEFI		/* assembled as mvn */
	b	address_table_fixup

cpu_code_ref:
	.word	__cpu_code_start - cpu_code_ref
kernel_entry_vectors_distance:
	.word	kernel_entry_vectors - kernel_entry_vectors_distance
handover_stack_top:
	.word	__stack_top - handover_stack_top
handover_end:
