/* Linked at 0 and run anywhere: the code reaches everything relative to the
 * program counter, and the payload has no writable data of its own (its
 * stack lies past its end), so the file is the whole of it. */
ENTRY(_start)
SECTIONS
{
  . = 0;
  .text : {
    KEEP(*(.text.entry))
    *(.text .text.*)
    *(.rodata .rodata.*)
    . = ALIGN(4);
  }
  .data : { *(.data .data.* .got .got.*) }
  .bss : { *(.bss .bss.* COMMON) }
  ASSERT(SIZEOF(.data) == 0, "the payload must have no writable data")
  ASSERT(SIZEOF(.bss) == 0, "the payload must have no BSS")
  /DISCARD/ : { *(.ARM.exidx* .ARM.extab* .comment .note*) }
}
