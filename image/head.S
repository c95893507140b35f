/* The first 0x1000 bytes: entry words, boot header, PE32 header, padding.
 * A boot loader jumps to offset 0; UEFI firmware reads the same bytes as a
 * PE32 image. Values that depend on the link come from image/orvek.ld. */
#include "image/layout.h"

	.section .head, "ax"
	.arm
	.globl _start
_start:
	/* "MZ" for UEFI; as A32 an exclusive-or of r5 that runs twice. */
	.word 0xe2255a4d
	.word 0xe2255a4d
	.rept 6
	.word 0xe1a00000		/* mov r0, r0 */
	.endr
	b startup			/* offset 0x20 */

	.globl boot_header
boot_header:				/* offset 0x24 */
	.word IMAGE_MAGIC
	.word 0				/* image_start: linked at 0 */
	.word __image_end
	.word BYTE_ORDER_MARKER
	.word EXTENSION_MARKER
	.word boot_extension_table
	.word PE_HEADER_OFFSET		/* also the DOS header's e_lfanew */

	/* offset 0x40 */
pe_header:
	.ascii "PE\0\0"
	.hword 0x01c2			/* Machine: ARM Thumb-2 little-endian (A32 entry) */
	.hword 2			/* NumberOfSections */
	.word 0				/* TimeDateStamp */
	.word 0				/* PointerToSymbolTable */
	.word 0				/* NumberOfSymbols */
	.hword optional_header_end - optional_header
	.hword 0x0306			/* executable, no line numbers, 32-bit, no debug */
optional_header:
	.hword 0x010b			/* PE32 */
	.byte 0x02, 0x14		/* linker version */
	.word __text_size		/* SizeOfCode */
	.word __data_virtual_size	/* SizeOfInitializedData */
	.word 0				/* SizeOfUninitializedData */
	.word uefi_entry_address	/* AddressOfEntryPoint */
	.word HEADER_AREA_SIZE		/* BaseOfCode */
	.word __data_start		/* BaseOfData */
	.word 0				/* ImageBase */
	.word SECTION_ALIGNMENT
	.word FILE_ALIGNMENT
	.hword 0, 0			/* operating system version */
	.hword 3, 0			/* image version */
	.hword 0, 0			/* subsystem version */
	.word 0				/* Win32VersionValue */
	.word __size_of_image
	.word HEADER_AREA_SIZE		/* SizeOfHeaders */
	.word 0				/* CheckSum */
	.hword 10			/* EFI application */
	.hword 0			/* DllCharacteristics */
	.word 0, 0, 0, 0		/* stack and heap reserve/commit */
	.word 0				/* LoaderFlags */
	.word 6				/* NumberOfRvaAndSizes */
	.rept 12			/* six empty data directories: no base relocations */
	.word 0
	.endr
optional_header_end:

section_table:				/* offset 0xe8 */
	.ascii ".text\0\0\0"
	.word __text_size		/* VirtualSize */
	.word HEADER_AREA_SIZE		/* VirtualAddress */
	.word __text_size		/* SizeOfRawData */
	.word HEADER_AREA_SIZE		/* PointerToRawData */
	.word 0, 0			/* relocations, line numbers */
	.hword 0, 0
	.word 0x60000020		/* code, execute, read */

	.ascii ".data\0\0\0"
	.word __data_virtual_size
	.word __data_start
	.word __data_raw_size
	.word __data_start
	.word 0, 0
	.hword 0, 0
	.word 0xc0000040		/* initialised data, read, write */

	.word 0xe320f000, 0xe320f000	/* offset 0x138: two NOPs */

	/* The UEFI entry. A plain reference: an image without the stub's entry
	 * must fail to link rather than carry an entry point of 0. */
	.set uefi_entry_address, uefi_app_start

	/* Read by boot loaders only: one "KOSZ" entry and the end word. */
	.section .rodata.extension_table, "a"
	.word KOSZ_ENTRY_WORDS
	.word KOSZ_TAG
	.word decompressed_size_word	/* size_word_offset */
	.word __bss_and_heap_size	/* memory the program needs past the file */
	.word KERNEL_OFFSET
	.word BOOT_HEAP_SIZE
	.word 0
