/*
 * Builds report lines in a report_line owned by the caller and prints each with one semihosting
 * call, so no state is shared between lines. line_begin must come first because it resets the
 * length, and line_send last because it terminates the text. The report_ functions run that whole
 * sequence, and dump_to_host uses it just for its error line.
 */
#include "report.h"

#include "semihosting.h"

// Stops once len reaches 238 of the 240 bytes, which leaves room for the newline and NUL that
// line_send stores unchecked.
static void put(report_line& line, char c)
{
    // The last byte stays for the NUL; a line too long is cut, never overrun.
    if (line.len + 2 < sizeof(line.text))
        line.text[line.len++] = c;
}

void line_begin(report_line& line)
{
    line.len = 0;
    line_text(line, "VELMO ");
}

void line_text(report_line& line, const char* text)
{
    for (; *text; ++text)
        put(line, *text);
}

static void put_hex_digits(report_line& line, uint32_t value)
{
    for (int shift = 28; shift >= 0; shift -= 4) {
        const uint32_t digit = (value >> shift) & 0xf;
        put(line, static_cast<char>(digit < 10 ? '0' + digit : 'a' + digit - 10));
    }
}

void line_hex(report_line& line, uint32_t value)
{
    put(line, '0');
    put(line, 'x');
    put_hex_digits(line, value);
}

void line_dec(report_line& line, uint32_t value)
{
    // Ten digits are enough for the largest value, 4294967295.
    char digits[10];
    int n = 0;
    // Digits come out lowest first, so 42 stores '2' then '4' and the loop below reverses them.
    // Testing at the end makes 0 print as "0".
    do {
        // Division by ten through a multiply: no division routine needed.
        const uint32_t q = static_cast<uint32_t>((static_cast<uint64_t>(value) * 0xcccccccdu) >> 35);
        digits[n++] = static_cast<char>('0' + (value - q * 10));
        value = q;
    } while (value != 0);
    while (n > 0)
        put(line, digits[--n]);
}

void line_send(report_line& line)
{
    line.text[line.len++] = '\n';
    line.text[line.len] = '\0';
    semihost_write0(line.text);
}

void report_hex(const char* key, uint32_t value)
{
    report_line line;
    line_begin(line);
    line_text(line, key);
    line_text(line, "=");
    line_hex(line, value);
    line_send(line);
}

void report_hex64(const char* key, uint32_t high, uint32_t low)
{
    report_line line;
    line_begin(line);
    line_text(line, key);
    line_text(line, "=");
    line_hex(line, high);
    // No second "0x": high 1 and low 2 print as 0x0000000100000002.
    put_hex_digits(line, low);
    line_send(line);
}

void report_text(const char* key, const char* value)
{
    report_line line;
    line_begin(line);
    line_text(line, key);
    line_text(line, "=");
    line_text(line, value);
    line_send(line);
}

int dump_to_host(const char* name, const void* addr, uint32_t len)
{
    const int32_t handle = semihost_open_write(name);
    uint32_t left = len;
    if (handle != -1) {
        // SYS_WRITE returns the number of bytes not written, so anything but 0 is a failed or
        // partial dump.
        left = semihost_write(handle, addr, len);
        semihost_close(handle);
    }
    if (handle == -1 || left != 0) {
        report_line line;
        line_begin(line);
        line_text(line, "error=dump ");
        line_text(line, name);
        line_send(line);
        return -1;
    }
    return 0;
}
