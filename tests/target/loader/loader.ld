/* The test loader: position independent, one flat blob from its first byte. */
OUTPUT_FORMAT("elf32-littlearm")
ENTRY(_start)
SECTIONS
{
  . = 0;
  .text : { KEEP(*(.text.start)) *(.text*) *(.rodata*) *(.data*) *(.bss*) }
  /DISCARD/ : { *(.ARM.exidx* .ARM.attributes .comment) }
}
