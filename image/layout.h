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
