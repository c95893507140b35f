/* The address table (patched by the load offset before BSS is cleared) and
 * the BSS cells of the decompressor, which are reached only through it. */
#include "image/layout.h"

	.section .data.address_table, "aw"
	.balign 4
	.globl address_table, address_table_end
address_table:
	.word compressed_input_end	/* AT_COMPRESSED_END */
	.word boot_heap_pointer		/* AT_HEAP_POINTER */
	.word compressed_input_start	/* AT_COMPRESSED_START */
	.word boot_heap_count		/* AT_HEAP_COUNT */
	.word crc32_table		/* AT_CRC32_TABLE */
	.word boot_heap_end		/* AT_HEAP_END */
	.word halt_with_message		/* AT_HALT */
	.word output_address_cell	/* AT_OUTPUT */
	.word machine_type_cell		/* AT_MACHINE_TYPE */
	.word boot_heap_start		/* AT_HEAP_START */
address_table_end:

	.section .bss.boot_cells, "aw", %nobits
	.balign 8
boot_heap_end:		.space 4
boot_heap_start:	.space 4
output_address_cell:	.space 4
machine_type_cell:	.space 4
crc32_table:		.space 256 * 4
boot_heap_count:	.space 4
boot_heap_pointer:	.space 4
