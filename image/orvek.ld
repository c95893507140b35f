/* The boot image: linked at 0, so link addresses are file offsets. The PE
 * header (image/head.S) reads its link values from the symbols below. */
#include "image/layout.h"

OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(_start)

SECTIONS
{
  . = 0;
  .text : {
    __text_section_start = .;
    KEEP(*(.head))
    . = HEADER_AREA_SIZE;
    __code_start = .;
    KEEP(*(.text.startup))
    /* The cache dispatch, table and routines, then the kernel entry and the
     * hand-over: one contiguous range that the hand-over cleans. */
    __cpu_code_start = .;
    KEEP(*(.text.cpu))
    __cpu_code_end = .;
    KEEP(*(.text.kernel_entry))
    KEEP(*(.text.handover))
    __handover_clean_end = .;
    KEEP(*(.text.hyp_stub))
    *(.text .text.*)
    . = ALIGN(4);
    __code_end = .;
    boot_extension_table = .;
    KEEP(*(.rodata.extension_table))
    *(.rodata .rodata.*)
    . = ALIGN(8);
    __payload_start = .;
    KEEP(*(.payload))
    __payload_end = .;
    . = ALIGN(SECTION_ALIGNMENT);
    __text_section_end = .;
  }

  .data : {
    __data_start = .;
    KEEP(*(.data.address_table))
    *(.data .data.*)
    . = ALIGN(FILE_ALIGNMENT);
    __data_file_end = .;
  }
  __image_end = __data_file_end;

  .bss (NOLOAD) : {
    __bss_start = .;
    KEEP(*(.bss.boot_cells))
    *(.bss .bss.* COMMON)
    . = ALIGN(8);
    __bss_end = .;
  }
  __stack_top = __bss_end + STACK_SIZE;
  __boot_heap_start = __stack_top;
  __boot_heap_end = __boot_heap_start + BOOT_HEAP_SIZE;
  __cache_on_bound = __bss_end + CACHE_ON_BOUND_DISTANCE;

  /* PE32 link values. ".data"'s virtual size also covers the boot heap, so
   * UEFI firmware hands the heap to the image with the rest of it. */
  __text_size = __text_section_end - HEADER_AREA_SIZE;
  __data_raw_size = __data_file_end - __data_start;
  __data_virtual_size = ALIGN(__boot_heap_end, SECTION_ALIGNMENT) - __data_start;
  __size_of_image = __data_start + __data_virtual_size;
  __bss_and_heap_size = __boot_heap_end - __bss_start;

  .ARM.attributes 0 : { KEEP(*(.ARM.attributes)) }
  .comment 0 : { *(.comment) }
  .debug_info 0 : { *(.debug_info) }
  .debug_abbrev 0 : { *(.debug_abbrev) }
  .debug_line 0 : { *(.debug_line) }
  .debug_str 0 : { *(.debug_str) }
  .debug_line_str 0 : { *(.debug_line_str) }
  .debug_aranges 0 : { *(.debug_aranges) }
  .debug_rnglists 0 : { *(.debug_rnglists) }
  .debug_loclists 0 : { *(.debug_loclists) }
  .debug_frame 0 : { *(.debug_frame) }
  /DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) *(.eh_frame*) *(.note*) }
  /* Nothing runs constructors: they must not exist. */
  .init_array : { *(.init_array* .ctors*) }
  .fini_array : { *(.fini_array* .dtors*) }
  .got : { *(.got .got.plt) }
  .rel.dyn : { *(.rel.* .rel) }
}

ASSERT(SIZEOF(.got) == 0, "the image must not use a GOT: something is not hidden")
ASSERT(SIZEOF(.init_array) == 0 && SIZEOF(.fini_array) == 0, "static constructors or destructors would never run")
ASSERT(SIZEOF(.rel.dyn) == 0, "the image must carry no dynamic relocations")
ASSERT(_start == 0, "the entry words must start the file")
ASSERT(startup == HEADER_AREA_SIZE, "the start-up must begin at 0x1000")
ASSERT(__cpu_code_end - address_table_fixup <= RELOCATION_CODE_LIMIT,
       "code from the fix-up to the end of the cache routines outgrew the relocation slack")
ASSERT(__code_end - startup <= 0x100000,
       "the code grew past 1 MiB: the page table maps only the start-up's section and the next as code")
ASSERT(address_table == __data_start, "the address table must open .data")
ASSERT(address_table_end - address_table == ADDRESS_TABLE_WORDS * 4, "the address table holds ten words")
