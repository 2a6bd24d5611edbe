// The console kernel: what a user's own kernel looks like to `make run KERNEL=`. It has
// no report protocol and no semihosting; it speaks only on virt's PL011, as a kernel's
// serial console does: a greeting, the command line and the initial RAM disk it was
// handed (from "/chosen", as the boot loader or the UEFI stub wrote it), a typed line
// when the command line holds the word "wait", then it powers off.

#include <stddef.h>
#include <stdint.h>

#include "libfdt.h"
#include "support.h"

extern "C" void psci_system_off();

namespace {

// virt's PL011, usable with the MMU off.
constexpr uintptr_t UART_BASE = 0x09000000;
constexpr uintptr_t UART_DR = 0x00;
constexpr uintptr_t UART_FR = 0x18;
constexpr uint32_t UART_FR_RXFE = 1u << 4;
constexpr uint32_t UART_FR_TXFF = 1u << 5;

constexpr size_t LINE_LIMIT = 80;
constexpr char WAIT_WORD[] = "wait";

volatile uint32_t& uart(uintptr_t offset)
{
    return *reinterpret_cast<volatile uint32_t*>(UART_BASE + offset);
}

void put_char(char c)
{
    while (uart(UART_FR) & UART_FR_TXFF) {
    }
    uart(UART_DR) = static_cast<uint8_t>(c);
}

void put(const char* text)
{
    for (; *text; ++text) {
        if (*text == '\n')
            put_char('\r');
        put_char(*text);
    }
}

void put_decimal(uint32_t value)
{
    char digits[11];
    size_t n = 0;
    do {
        uint32_t digit;
        value = velmo_udivmod32(value, 10, &digit);
        digits[n++] = static_cast<char>('0' + digit);
    } while (value);
    while (n)
        put_char(digits[--n]);
}

char get_char()
{
    while (uart(UART_FR) & UART_FR_RXFE) {
    }
    return static_cast<char>(uart(UART_DR));
}

// Reads up to Enter into LINE (at most LINE_LIMIT - 1 characters kept), echoing each.
void read_line(char (&line)[LINE_LIMIT])
{
    size_t n = 0;
    for (;;) {
        const char c = get_char();
        if (c == '\r' || c == '\n')
            break;
        put_char(c);
        if (n + 1 < LINE_LIMIT)
            line[n++] = c;
    }
    line[n] = '\0';
    put("\n");
}

// A "/chosen" address property of one or two cells; -1 when absent or malformed.
int64_t chosen_address(const void* fdt, int chosen, const char* name)
{
    int len = 0;
    const void* value = fdt_getprop(fdt, chosen, name, &len);
    if (value == nullptr)
        return -1;
    if (len == 4)
        return fdt32_ld(static_cast<const fdt32_t*>(value));
    if (len == 8)
        return static_cast<int64_t>(fdt64_ld(static_cast<const fdt64_t*>(value)));
    return -1;
}

// The size of the range that two "/chosen" properties bound; -1 when they do not.
int64_t chosen_range(const void* fdt, int chosen, const char* start, const char* end)
{
    const int64_t from = chosen_address(fdt, chosen, start);
    const int64_t to = chosen_address(fdt, chosen, end);
    return from >= 0 && to >= from ? to - from : -1;
}

// The initial RAM disk's size as the UEFI stub or QEMU's loader named it; -1 for none.
int64_t initrd_size(const void* fdt, int chosen)
{
    const int64_t size =
        chosen_range(fdt, chosen, "velmo,initrd-start", "velmo,initrd-end");
    return size >= 0 ? size
                     : chosen_range(fdt, chosen, "linux,initrd-start", "linux,initrd-end");
}

bool has_word(const char* text, const char* word)
{
    const size_t n = strlen(word);
    for (const char* at = text; (at = strstr(at, word)) != nullptr; at += n) {
        const bool starts = at == text || at[-1] == ' ';
        const bool ends = at[n] == '\0' || at[n] == ' ';
        if (starts && ends)
            return true;
    }
    return false;
}

// Prints the command line and the initial RAM disk that "/chosen" names; returns the
// command line ("" when there is none).
const char* report_chosen(const void* fdt)
{
    const int chosen = fdt_path_offset(fdt, "/chosen");
    if (chosen < 0) {
        put("console kernel: no device tree\n");
        return "";
    }
    int len = 0;
    const auto* bootargs = static_cast<const char*>(fdt_getprop(fdt, chosen, "bootargs", &len));
    if (bootargs == nullptr || len <= 0 || bootargs[len - 1] != '\0')
        bootargs = "";
    put("console kernel: bootargs \"");
    put(bootargs);
    put("\"\nconsole kernel: initrd ");
    const int64_t initrd = initrd_size(fdt, chosen);
    if (initrd < 0) {
        put("none");
    } else {
        put_decimal(static_cast<uint32_t>(initrd));
        put(" bytes");
    }
    put("\n");
    return bootargs;
}

}  // namespace

extern "C" void console_main(const void* fdt)
{
    put("console kernel: running\n");
    const char* bootargs = report_chosen(fdt);
    if (has_word(bootargs, WAIT_WORD)) {
        put("console kernel: type a line: ");
        char line[LINE_LIMIT];
        read_line(line);
        put("console kernel: read \"");
        put(line);
        put("\"\n");
    }
    put("console kernel: powering off\n");
    psci_system_off();
    put("console kernel: no PSCI to power off; halted\n");
    for (;;) {
    }
}
