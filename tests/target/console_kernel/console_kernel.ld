/* The console kernel: position independent, linked at 0, run wherever it is unpacked.
   Its stack lies past the image's stored bytes. */
ENTRY(console_start)

SECTIONS
{
    . = 0;
    .text : {
        KEEP(*(.text.entry))
        *(.text .text.*)
        *(.rodata .rodata.*)
        . = ALIGN(8);
    }
    .data : { *(.data .data.*) }
    ASSERT(SIZEOF(.data) == 0, "the console kernel keeps no initialised data")
    .bss (NOLOAD) : {
        *(.bss .bss.*) *(COMMON)
        . = ALIGN(8);
        . += 0x4000;
        __stack_top = .;
    }
    ASSERT(SIZEOF(.bss) == 0x4000, "the console kernel clears no zero-initialised data")

    /DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) *(.comment) *(.note*) }
}
