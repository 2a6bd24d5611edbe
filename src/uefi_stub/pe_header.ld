/* The PE/COFF header of the image, 0x40 to 0x140 of the header area: included by the
 * image's linker script (src/decompressor/image.ld) right after image_prelude, which is
 * the DOS header. Every value is taken from the link, so none carries a relocation.
 *
 * The image is linked at base 0 and needs no relocation: each section's file offset
 * equals its address, and all code is position independent. The data section's virtual
 * size, and with it SizeOfImage, reach the end of the decompressor's arena (rounded up
 * to 4 KiB), so that the firmware hands the whole arena to the image. The machine type
 * is the one UEFI uses for 32-bit ARM; the entry point, stub_boot_flow, is ARM code. */

#define PE_FILE_ALIGN 0x200
#define PE_PADDING_NOP 0xe320f000                 /* ARM "nop" */

    /* PE signature and COFF file header */
    BYTE(0x50) BYTE(0x45) BYTE(0) BYTE(0)     /* "PE\0\0" */
    SHORT(0x01c2)                             /* Machine: ARM Thumb (UEFI's 32-bit ARM) */
    SHORT(2)                                  /* NumberOfSections */
    LONG(0)                                   /* TimeDateStamp */
    LONG(0)                                   /* PointerToSymbolTable */
    LONG(0)                                   /* NumberOfSymbols */
    SHORT(_pe_section_table - _pe_optional_header) /* SizeOfOptionalHeader */
    SHORT(0x0306)                             /* executable, no line numbers, 32-bit,
                                                 no debug information */
    /* Optional header, PE32 */
    _pe_optional_header = .;
    SHORT(0x010b)                             /* Magic: PE32 */
    BYTE(0x02) BYTE(0x14)                     /* linker version */
    LONG(_code_end - _code_start)             /* SizeOfCode */
    LONG(_data_virtual_size)                  /* SizeOfInitializedData */
    LONG(0)                                   /* SizeOfUninitializedData */
    LONG(stub_boot_flow)                      /* AddressOfEntryPoint */
    LONG(_code_start)                         /* BaseOfCode */
    LONG(_data_start)                         /* BaseOfData */
    LONG(_image_start)                        /* ImageBase: 0 */
    LONG(IMAGE_SECTION_ALIGN)                 /* SectionAlignment */
    LONG(PE_FILE_ALIGN)                       /* FileAlignment */
    SHORT(0) SHORT(0)                         /* operating-system version */
    SHORT(1) SHORT(0)                         /* image version 1.0 */
    SHORT(0) SHORT(0)                         /* subsystem version */
    LONG(0)                                   /* Win32VersionValue */
    LONG(_image_virtual_size)                 /* SizeOfImage */
    LONG(_code_start)                         /* SizeOfHeaders */
    LONG(0)                                   /* CheckSum */
    SHORT(10)                                 /* Subsystem: EFI application */
    SHORT(0)                                  /* DllCharacteristics */
    LONG(0) LONG(0) LONG(0) LONG(0)           /* stack and heap reserve and commit */
    LONG(0)                                   /* LoaderFlags */
    LONG(6)                                   /* NumberOfRvaAndSizes */
    /* export, import, resource, exception, certificate, base relocation: all empty */
    LONG(0) LONG(0) LONG(0) LONG(0) LONG(0) LONG(0)
    LONG(0) LONG(0) LONG(0) LONG(0) LONG(0) LONG(0)

    /* Section table */
    _pe_section_table = .;
    BYTE(0x2e) BYTE(0x74) BYTE(0x65) BYTE(0x78) BYTE(0x74) BYTE(0) BYTE(0) BYTE(0) /* .text */
    LONG(_code_end - _code_start)             /* VirtualSize */
    LONG(_code_start)                         /* VirtualAddress */
    LONG(_code_end - _code_start)             /* SizeOfRawData */
    LONG(_code_start)                         /* PointerToRawData */
    LONG(0) LONG(0)                           /* relocations, line numbers */
    SHORT(0) SHORT(0)
    LONG(0x60000020)                          /* code, executable, readable */

    BYTE(0x2e) BYTE(0x64) BYTE(0x61) BYTE(0x74) BYTE(0x61) BYTE(0) BYTE(0) BYTE(0) /* .data */
    LONG(_data_virtual_size)                  /* VirtualSize */
    LONG(_data_start)                         /* VirtualAddress */
    LONG(_image_data_end - _data_start)       /* SizeOfRawData: the stored part */
    LONG(_data_start)                         /* PointerToRawData */
    LONG(0) LONG(0)
    SHORT(0) SHORT(0)
    LONG(0xc0000040)                          /* initialised data, readable, writable */

    LONG(PE_PADDING_NOP) LONG(PE_PADDING_NOP)
    _pe_header_end = .;

    ASSERT(_pe_optional_header == PRELUDE_PE_OFFSET + 0x18, "COFF header misplaced");
    ASSERT(_pe_section_table == PRELUDE_PE_OFFSET + 0xa8, "optional header misplaced");
    ASSERT(_pe_header_end == PRELUDE_PE_OFFSET + 0x100, "PE header misplaced");
    /* Firmware calls the entry with BLX: bit 0 clear means ARM state. */
    ASSERT((stub_boot_flow & 1) == 0, "stub_boot_flow must be ARM code");
    ASSERT(stub_boot_flow >= _code_start && stub_boot_flow < _code_end,
           "stub_boot_flow must lie in the code section");
    ASSERT(_data_start == _code_end, "the data section follows the code section");
    ASSERT((_image_data_end - _data_start) % PE_FILE_ALIGN == 0, "stored data is not file-aligned");
