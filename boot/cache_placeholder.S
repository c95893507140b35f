/* Stand-in for the processor table until it lands: the dispatch with no
 * matching row, so every entry returns at once and the caches stay as the
 * boot loader left them. */
	.syntax unified
	.arm
	.section .text.cpu, "ax"
	.globl cpu_table_dispatch, caches_on, caches_off, caches_clean
cpu_table_dispatch:
caches_on:
caches_off:
caches_clean:
	mov	pc, lr
