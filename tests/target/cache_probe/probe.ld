/* The cache probe: one position-independent blob, linked at 0 and run wherever QEMU
   (or the probe itself) puts it. */
ENTRY(probe_start)
SECTIONS
{
  . = 0;
  .text : {
    _code_start = .;
    KEEP(*(.text.probe_entry))
    *(.text.cache_enable)
    *(.text.cache_ops)
    *(.text.hyp)
    *(.text .text.*)
    _text_end = .;
    *(.rodata .rodata.*)
    *(.data .data.*)
    . = ALIGN(32);
  }
  __probe_image_end = .;
  .bss (NOLOAD) : {
    __bss_start = .;
    *(.bss .bss.*) *(COMMON)
    . = ALIGN(8);
    __bss_end = .;
    . += 0x800;
    __exc_stack_top = .;
    . += 0x2000;
    __stack_top = .;
  }
  __probe_end = .;
  /DISCARD/ : { *(.ARM.exidx*) *(.ARM.attributes) *(.comment) }
}
