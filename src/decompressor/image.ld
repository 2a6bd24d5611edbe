/* Layout of the boot image. Run through the C preprocessor (for image_layout.h) before
 * use; tools/mkimage links velmo_image.o and the payload object with the result.
 *
 * Linked at base 0, so every link address is an image offset. Region order:
 *   prelude, PE/COFF headers | code (boot_entry first) | image_info_table | read-only
 *   data | payload + decompressed_size_word | zero fill to 4 KiB || data section (address
 *   slots, stub globals, 0x200 stored bytes) | zero-initialised data | stack | arena.
 * Values derived from the layout are emitted here with LONG(), so they carry no
 * relocation. */

#include "image_layout.h"

OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(boot_entry)
/* The PE header names the UEFI stub's entry: keep it through --gc-sections. */
EXTERN(stub_boot_flow)

SECTIONS
{
  . = 0;

  .text : {
    _image_start = .;

    /* image_prelude: MZ signature executing as a cancelling pair, six no-ops, the
     * branch to boot_entry, then the words read by boot loaders and firmware. */
    LONG(PRELUDE_MZ_WORD)
    LONG(PRELUDE_MZ_WORD)
    LONG(PRELUDE_NOP_WORD) LONG(PRELUDE_NOP_WORD) LONG(PRELUDE_NOP_WORD)
    LONG(PRELUDE_NOP_WORD) LONG(PRELUDE_NOP_WORD) LONG(PRELUDE_NOP_WORD)
    LONG(PRELUDE_BRANCH_OPCODE | (((boot_entry - (0x20 + 8)) >> 2) & 0x00ffffff))
    LONG(PRELUDE_BOOT_MAGIC)
    LONG(0)                                   /* start address: runs anywhere */
    LONG(_image_data_end)                     /* end of image data (file size) */
    LONG(PRELUDE_ENDIAN_WORD)
    LONG(PRELUDE_EXTENSION_MAGIC)
    LONG(image_info_table)
    LONG(PRELUDE_PE_OFFSET)

    /* PE/COFF signature, headers and section table. */
#include "../uefi_stub/pe_header.ld"
    . = IMAGE_HEADER_SIZE;

    _code_start = .;
    KEEP(*(.text.boot))                       /* boot_entry ... layout_constants */
    *(.text.cache_enable)
    _mmu_off_code_start = .;                  /* cleaned by the second entry */
    KEEP(*(.text.cache_ops))
    KEEP(*(.text.handoff))
    _mmu_off_code_end = .;
    KEEP(*(.text.hyp))
    *(.text .text.*)
    _text_end = .;                            /* the section map keeps the code executable */

    . = ALIGN(4);
    image_info_table = .;
    LONG(IMAGE_INFO_WORDS)
    LONG(IMAGE_INFO_TAG)
    LONG(decompressed_size_word)
    LONG(KERNEL_BSS_SIZE)
    LONG(KERNEL_LOAD_OFFSET)
    LONG(ARENA_SIZE)
    LONG(0)

    *(.rodata .rodata.*)

    /* The XZ stream directly followed by decompressed_size_word. */
    _payload_start = .;
    KEEP(*(.payload))
    _payload_end = .;
    decompressed_size_word = _payload_end - 4;

    . = ALIGN(IMAGE_SECTION_ALIGN);
    _code_end = .;
  }

  .data : {
    _data_start = .;
    KEEP(*(.data.address_slots))
    . = _data_start + 0x28; KEEP(*(.data.stub.runtime_va_origin))
    . = _data_start + 0x30; KEEP(*(.data.stub.firmware_system_table))
    . = _data_start + 0x34; KEEP(*(.data.stub.runtime_nx_data_required))
    . = _data_start + 0x38; KEEP(*(.data.stub.display_request))
    . = _data_start + 0x4c; KEEP(*(.data.stub.VELMO_CPU_MODE_RECORD_GUID))
    . = _data_start + 0x5c; KEEP(*(.data.stub.VELMO_DISPLAY_RECORD_GUID))
    . = _data_start + 0x6c; KEEP(*(.data.stub.cpu_mode_record_ptr))
    . = _data_start + 0x70; KEEP(*(.data.stub.log_threshold))
    . = _data_start + 0x74; KEEP(*(.data.stub.no_layout_randomization))
    . = _data_start + 0x75; KEEP(*(.data.stub.spare_efi_flag))
    . = _data_start + 0x76; KEEP(*(.data.stub.skip_initrd))
    . = _data_start + 0x77; KEEP(*(.data.stub.unchunked_file_reads))
    . = _data_start + 0x78; KEEP(*(.data.stub.keep_physical_runtime_map))
    . = _data_start + 0x79; KEEP(*(.data.stub.quiesce_pci_before_exit))
    . = _data_start + 0x7a;
    *(.data .data.*)
    . = _data_start + IMAGE_DATA_STORED_SIZE;
    _image_data_end = .;
  }

  /* Cleared by the start-up code; not stored in the file. */
  .bss (NOLOAD) : {
    _bss_start = .;
    . = _bss_start + BSS_ARENA_END;        KEEP(*(.bss.arena_end))
    . = _bss_start + BSS_ARENA_START;      KEEP(*(.bss.arena_start))
    . = _bss_start + BSS_UNPACK_TARGET;    KEEP(*(.bss.unpack_target))
    . = _bss_start + BSS_MACHINE_NUMBER;   KEEP(*(.bss.machine_number))
    . = _bss_start + BSS_CRC32_TABLE;      KEEP(*(.bss.xz_crc32_table))
    . = _bss_start + BSS_ARENA_LIVE_COUNT; KEEP(*(.bss.arena_live_count))
    . = _bss_start + BSS_ARENA_CURSOR;     KEEP(*(.bss.arena_cursor))
    . = _bss_start + BSS_SIZE;
    _bss_extra = .;
    *(.bss .bss.* COMMON)
    _bss_end = .;
  }

  _stack_bottom = _bss_end;
  _stack_top = _stack_bottom + STACK_SIZE;
  _arena_end = _stack_top + ARENA_SIZE;

  /* The PE data section's virtual size and the image size reach the arena's end, so that
   * firmware hands the whole arena to the image on the second-entry road. */
  _data_virtual_end = ALIGN(_arena_end, IMAGE_SECTION_ALIGN);
  _data_virtual_size = _data_virtual_end - _data_start;
  _image_virtual_size = _data_virtual_end;

  .got : { *(.got .got.plt) }

  /DISCARD/ : {
    *(.ARM.exidx* .ARM.extab* .comment .note* .interp .dynamic .dynsym .dynstr .hash)
    *(.init_array* .fini_array* .ctors* .dtors*)
  }
}

ASSERT(_image_start == 0, "the image is linked at base 0")
ASSERT(SIZEOF(.got) == 0, "the image must not use a GOT")
ASSERT(boot_entry == IMAGE_HEADER_SIZE, "boot_entry must be the first code")
ASSERT(resume_point < slot_fixup_and_run, "resume_point must precede slot_fixup_and_run")
ASSERT(!DEFINED(dispatch_cache_op) || dispatch_cache_op == _mmu_off_code_start,
       "dispatch_cache_op must start .text.cache_ops")
ASSERT(handoff_hyp_vectors % 32 == 0, "handoff_hyp_vectors must be 32-byte aligned")
ASSERT(hyp_monitor_vectors % 32 == 0, "hyp_monitor_vectors must be 32-byte aligned")
ASSERT(_payload_end - _payload_start > 4, "the payload is missing")
ASSERT(_data_start % IMAGE_SECTION_ALIGN == 0, "the data section starts on 4 KiB")
ASSERT(address_slots == _data_start, "address_slots must open the data section")
ASSERT(address_slots_end == _data_start + ADDRESS_SLOTS_SIZE, "ten address slots")
ASSERT(_image_data_end == _data_start + IMAGE_DATA_STORED_SIZE, "stored data is 0x200 bytes")
ASSERT(_bss_start == _image_data_end, "the zero-initialised data follows the stored data")
ASSERT(_bss_end == _bss_start + BSS_SIZE, "unexpected zero-initialised data")
ASSERT(xz_crc32_table == _bss_start + BSS_CRC32_TABLE, "CRC-32 table misplaced")
ASSERT(!DEFINED(arena_cursor) || arena_cursor == _bss_start + BSS_ARENA_CURSOR, "arena_cursor")
/* The stub's globals at their offsets in the data section (when the stub is linked). */
ASSERT(!DEFINED(runtime_va_origin) || runtime_va_origin == _data_start + 0x28, "runtime_va_origin misplaced")
ASSERT(!DEFINED(firmware_system_table) || firmware_system_table == _data_start + 0x30, "firmware_system_table misplaced")
ASSERT(!DEFINED(runtime_nx_data_required) || runtime_nx_data_required == _data_start + 0x34, "runtime_nx_data_required misplaced")
ASSERT(!DEFINED(display_request) || display_request == _data_start + 0x38, "display_request misplaced")
ASSERT(!DEFINED(VELMO_CPU_MODE_RECORD_GUID) || VELMO_CPU_MODE_RECORD_GUID == _data_start + 0x4c, "VELMO_CPU_MODE_RECORD_GUID misplaced")
ASSERT(!DEFINED(VELMO_DISPLAY_RECORD_GUID) || VELMO_DISPLAY_RECORD_GUID == _data_start + 0x5c, "VELMO_DISPLAY_RECORD_GUID misplaced")
ASSERT(!DEFINED(cpu_mode_record_ptr) || cpu_mode_record_ptr == _data_start + 0x6c, "cpu_mode_record_ptr misplaced")
ASSERT(!DEFINED(log_threshold) || log_threshold == _data_start + 0x70, "log_threshold misplaced")
ASSERT(!DEFINED(no_layout_randomization) || no_layout_randomization == _data_start + 0x74, "no_layout_randomization misplaced")
ASSERT(!DEFINED(spare_efi_flag) || spare_efi_flag == _data_start + 0x75, "spare_efi_flag misplaced")
ASSERT(!DEFINED(skip_initrd) || skip_initrd == _data_start + 0x76, "skip_initrd misplaced")
ASSERT(!DEFINED(unchunked_file_reads) || unchunked_file_reads == _data_start + 0x77, "unchunked_file_reads misplaced")
ASSERT(!DEFINED(keep_physical_runtime_map) || keep_physical_runtime_map == _data_start + 0x78, "keep_physical_runtime_map misplaced")
ASSERT(!DEFINED(quiesce_pci_before_exit) || quiesce_pci_before_exit == _data_start + 0x79, "quiesce_pci_before_exit misplaced")
