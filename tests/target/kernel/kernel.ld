/* The test kernel: position independent, linked at 0, run wherever it is loaded. */
ENTRY(_start)

SECTIONS
{
    . = 0;
    .text : {
        KEEP(*(.text.entry))
        *(.text .text.*)
        *(.rodata .rodata.*)
    }
    .filler : ALIGN(4) {
        KEEP(*(.filler))
        . = ALIGN(4);
    }
    image_end = .;

    /* Writable data would sit inside the checksummed image: there must be none. */
    .data : { *(.data .data.*) *(.bss .bss.*) *(COMMON) }
    ASSERT(SIZEOF(.data) == 0, "the test kernel must not have writable data")
    ASSERT(image_end % 4 == 0, "the image size must be a multiple of 4")

    /DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) *(.comment) *(.note*) }
}
