/* Layout and register constants shared by the assembly and the C++ of the
 * boot decompressor. Plain #defines only, so that .S files can include it. */
#pragma once

/* Where the kernel goes above the start of RAM (or above the UEFI base). */
#define KERNEL_OFFSET 0x8000
#define STACK_SIZE 0x1000
#define BOOT_HEAP_SIZE 0x10000
/* Section page table: 4096 one-MiB entries right below the kernel. */
#define PAGE_TABLE_SIZE 0x4000
#define PAGE_TABLE_ENTRIES 4096

/* Processor table: five words a row; the three slots are relative branches. */
#define CPU_ROW_WORDS 5
#define CPU_ROW_BYTES (CPU_ROW_WORDS * 4)
#define CPU_SLOT_ON 8
#define CPU_SLOT_OFF 12
#define CPU_SLOT_CLEAN 16
#define CPU_TABLE_ROWS 19

/* Registers the start-up keeps its named values in across every call (no
 * memory is used for them before BSS exists). Every routine the start-up
 * calls leaves these and sp intact; the cache routines may use r0-r3, r5,
 * r6, r9-r12 and lr freely, and no stack at all. */
#define REG_KERNEL_DEST r4 /* kernel destination, bit 0 = caches deferred */
#define REG_MACHINE_TYPE r7
#define REG_BOOT_DATA r8
/* caches_on reads the kernel destination from REG_KERNEL_DEST;
 * caches_clean takes start in r0 and end (exclusive) in r1. */
/* hyp_stub_install uses r12 alone (the start-up keeps the entry CPSR in r6
 * and the boot data pointer in r5 across it, registers that FIQ mode does
 * not bank); hyp_set_vectors uses r0 and r1. The entry CPSR lives in the
 * SPSR of the working mode from the switch to SVC until kernel entry. */

/* ---- image header (offsets are file offsets = link addresses) ---- */
#define HEADER_AREA_SIZE 0x1000 /* the start-up's first instruction */
#define PE_HEADER_OFFSET 0x40
#define IMAGE_MAGIC 0x016f2818
#define BYTE_ORDER_MARKER 0x04030201
#define EXTENSION_MARKER 0x45454545
#define KOSZ_TAG 0x5a534f4b /* "KOSZ" read as a little-endian word */
#define KOSZ_ENTRY_WORDS 6
#define SECTION_ALIGNMENT 0x1000
#define FILE_ALIGNMENT 0x200

/* ---- address table: ten words at the start of .data ---- */
#define ADDRESS_TABLE_WORDS 10
#define AT_COMPRESSED_END 0
#define AT_HEAP_POINTER 1
#define AT_COMPRESSED_START 2
#define AT_HEAP_COUNT 3
#define AT_CRC32_TABLE 4
#define AT_HEAP_END 5
#define AT_HALT 6
#define AT_OUTPUT 7
#define AT_MACHINE_TYPE 8
#define AT_HEAP_START 9

/* ---- start-up ---- */
/* RAM-start guess: the running address rounded down to 128 MiB. */
#define RAM_GUESS_MASK 0x07ffffff
/* Caches wait for the BSS clear when the kernel destination lies above the
 * running code and below this distance past the end of BSS. */
#define CACHE_ON_BOUND_DISTANCE (0x100000 + 0x4000 - 8)
/* Room past the unpacked kernel before the relocated copy starts; it must
 * exceed the code that runs from the fix-up to the end of the cache
 * routines (the linker script checks it). */
#define RELOCATION_SLACK 0x900
#define RELOCATION_CODE_LIMIT 0x800
#define RELOCATION_BLOCK 32

/* ---- processor modes and masks ---- */
#define PSR_MODE_MASK 0x1f
#define PSR_MODE_USR 0x10
#define PSR_MODE_SVC 0x13
#define PSR_MODE_HYP 0x1a
#define PSR_MODE_SYS 0x1f
#define PSR_F_BIT 0x40
#define PSR_I_BIT 0x80
#define PSR_A_BIT 0x100
#define PSR_SVC_MASKED (PSR_MODE_SVC | PSR_I_BIT | PSR_F_BIT) /* 0xd3 */

/* ARM semihosting: ask the debugger to enter supervisor mode (User start). */
#define SEMIHOSTING_ENTER_SVC 0x17
#define SEMIHOSTING_SVC_NUMBER 0x123456

/* ---- hypervisor stub service calls (r0 = code, r1 = argument) ---- */
#define HVC_SET_VECTORS 0
#define HVC_SOFT_RESTART 1
#define HVC_BAD_CALL 0x0badca11

/* Machine type handed to the kernel on the UEFI road. */
#define MACHINE_TYPE_UEFI 0xffffffff
