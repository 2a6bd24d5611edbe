// The debug monitor's host calls (semihosting through svc 0x123456 in ARM state).
// QEMU answers them from SVC and HYP mode alike. The numbers are shared with assembly.
#pragma once

#define SYS_OPEN   0x01
#define SYS_CLOSE  0x02
#define SYS_WRITE0 0x04
#define SYS_WRITE  0x05
#define SYS_EXIT   0x18

#define OPEN_MODE_WB          5        // "wb": create or truncate, binary
#define EXIT_APPLICATION_DONE 0x20026  // QEMU exits with status 0
#define EXIT_RUNTIME_ERROR    0x20023  // QEMU exits with status 1

#ifndef __ASSEMBLER__
#include <stdint.h>

// Prints a NUL-terminated string on the semihosting console.
void semihost_write0(const char* text);

// Opens host file NAME (relative to the host's working directory) for writing.
// Returns a handle, or -1.
int32_t semihost_open_write(const char* name);

// Writes LEN bytes; returns the number of bytes not written (0: all written).
uint32_t semihost_write(int32_t handle, const void* data, uint32_t len);

void semihost_close(int32_t handle);

[[noreturn]] void semihost_exit(bool success);
#endif
