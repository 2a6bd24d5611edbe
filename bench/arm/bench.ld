/* Linked where QEMU's virt board puts a raw -kernel image. */
ENTRY(bench_start)
SECTIONS
{
  . = 0x40010000;
  .text : {
    KEEP(*(.text.bench_entry))
    *(.text .text.*)
    *(.rodata .rodata.*)
    *(.data .data.*)
    . = ALIGN(8);
  }
  /* Debian's static libraries are position-independent code: their GOT, filled in by
     the static link. */
  .got : { *(.got.plt) *(.got) }
  .bss (NOLOAD) : {
    __bss_start = .;
    *(.bss .bss.*) *(COMMON)
    . = ALIGN(8);
    __bss_end = .;
    . += 0x10000;
    __stack_top = .;
    __arena_start = .;
    . += 0x10000;
    __arena_end = .;
  }
  /DISCARD/ : { *(.ARM.exidx*) *(.ARM.attributes) *(.comment) }
}
