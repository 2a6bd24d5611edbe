/*
 * Wraps Arm semihosting requests: the arguments go into a block of words on the stack, or straight
 * into r1, and semihost_call traps to the host with the operation number in r0.
 */
#include "semihosting.h"

#include "support.h"

static uint32_t semihost_call(uint32_t op, const void* arg)
{
    register uint32_t r0 asm("r0") = op;
    register const void* r1 asm("r1") = arg;
    // r0 carries the operation in and the result out. The "memory" clobber makes the compiler
    // store the argument block before the trap.
    asm volatile("svc 0x123456" : "+r"(r0) : "r"(r1) : "memory");
    return r0;
}

void semihost_write0(const char* text)
{
    semihost_call(SYS_WRITE0, text);
}

int32_t semihost_open_write(const char* name)
{
    // The length excludes the NUL, as SYS_OPEN expects.
    const uint32_t block[3] = {reinterpret_cast<uint32_t>(name), OPEN_MODE_WB,
                               static_cast<uint32_t>(strlen(name))};
    return static_cast<int32_t>(semihost_call(SYS_OPEN, block));
}

uint32_t semihost_write(int32_t handle, const void* data, uint32_t len)
{
    const uint32_t block[3] = {static_cast<uint32_t>(handle),
                               reinterpret_cast<uint32_t>(data), len};
    return semihost_call(SYS_WRITE, block);
}

void semihost_close(int32_t handle)
{
    const uint32_t block[1] = {static_cast<uint32_t>(handle)};
    semihost_call(SYS_CLOSE, block);
}

void semihost_exit(bool success)
{
    // SYS_EXIT takes the reason code itself in r1 (32-bit ARM).
    semihost_call(SYS_EXIT, reinterpret_cast<const void*>(
                                success ? EXIT_APPLICATION_DONE : EXIT_RUNTIME_ERROR));
    // Keeps control here should the host resume the program.
    for (;;) {
    }
}
