// Build-time layout of the boot image, shared by the start-up assembly, the linker script
// (both run through the C preprocessor) and the C++ code. Plain integer defines only, so
// that every consumer can read this file.
#pragma once

// Offsets in the image (linked at base 0, so a link address is an image offset).
#define IMAGE_PRELUDE_SIZE 0x40
#define IMAGE_HEADER_SIZE 0x1000          // prelude + PE/COFF headers; code starts here
#define IMAGE_SECTION_ALIGN 0x1000        // code and data sections start on 4 KiB
#define IMAGE_DATA_STORED_SIZE 0x200      // stored bytes of the data section

// Data section: address slots first, then the stub's globals at fixed offsets.
#define ADDRESS_SLOT_COUNT 10
#define ADDRESS_SLOTS_SIZE (4 * ADDRESS_SLOT_COUNT)

// Zero-initialised data, offsets from its start.
#define BSS_ARENA_END 0x0
#define BSS_ARENA_START 0x4
#define BSS_UNPACK_TARGET 0x8
#define BSS_MACHINE_NUMBER 0xc
#define BSS_CRC32_TABLE 0x10
#define BSS_ARENA_LIVE_COUNT 0x410
#define BSS_ARENA_CURSOR 0x414
#define BSS_SIZE 0x418

#define STACK_SIZE 0x1000                 // below the stack top
#define ARENA_SIZE 0x10000                // directly above the stack top

// Kernel placement and the start-up decisions.
#define KERNEL_LOAD_OFFSET 0x8000         // kernel destination above the RAM base
#define KERNEL_BSS_SIZE 0x38f68           // the kernel's own zero-initialised data
// The firmware road's kernel window: KERNEL_WINDOW_SIZE bytes from KERNEL_RESERVE_OFFSET
// above kernel_base, the destination being kernel_base + KERNEL_LOAD_OFFSET.
#define KERNEL_WINDOW_SIZE 0x2000000
#define KERNEL_RESERVE_OFFSET 0x3000
#define KERNEL_WINDOW_REACH (KERNEL_RESERVE_OFFSET + KERNEL_WINDOW_SIZE - KERNEL_LOAD_OFFSET)
// Largest unpacked kernel: with its zero-initialised data it fits the window above the
// destination. The boot-loader road sets no tighter bound (only the RAM the board has).
#define KERNEL_SIZE_LIMIT (KERNEL_WINDOW_REACH - KERNEL_BSS_SIZE)
#define RAM_BASE_GRANULE_MASK 0xf8000000  // estimate: running address down to 128 MiB
#define CACHE_DEFER_LIMIT 0x103ff8        // above the running end of the zero-init data
#define OVERLAP_MARGIN (ARENA_SIZE + 0x4000)  // above the stack top: no move needed
#define RELOCATION_GAP 0x900              // between the kernel's end and a moved copy
#define RELOCATION_COPY_ALIGN 0x100       // a moved copy starts on this boundary
#define RELOCATION_STEP 32                // bytes per copy step; also the move granule

// image_info_table words.
#define IMAGE_INFO_WORDS 6
#define IMAGE_INFO_TAG 0x58564a51         // the bytes "QJVX"

// image_prelude words.
#define PRELUDE_MZ_WORD 0xe2255a4d        // "MZ" + eor r5, r5, #0x4d000
#define PRELUDE_NOP_WORD 0xe1a00000       // mov r0, r0
#define PRELUDE_BRANCH_OPCODE 0xea000000  // b, 24-bit word offset from pc + 8
#define PRELUDE_BOOT_MAGIC 0x016f2818
#define PRELUDE_ENDIAN_WORD 0x04030201
#define PRELUDE_EXTENSION_MAGIC 0x45454545
#define PRELUDE_PE_OFFSET IMAGE_PRELUDE_SIZE
