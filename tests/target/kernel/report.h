// How the test kernel tells the host what it saw: "VELMO key=value" lines on the
// semihosting console, and memory written to host files.
#pragma once
#include <stdint.h>

// One report line under construction; keys may be assembled from parts
// (e.g. "cfg.", index, ".guid") before the value.
struct report_line {
    char text[240];
    uint32_t len;
};

void line_begin(report_line& line);                // "VELMO "
void line_text(report_line& line, const char* text);
void line_hex(report_line& line, uint32_t value);  // "0x" and 8 digits
void line_dec(report_line& line, uint32_t value);
void line_send(report_line& line);                 // adds the newline and prints

void report_hex(const char* key, uint32_t value);
void report_hex64(const char* key, uint32_t high, uint32_t low);
void report_text(const char* key, const char* value);

// Writes [addr, addr + len) to host file NAME. On failure reports "error=dump NAME"
// and returns -1; 0 otherwise.
int dump_to_host(const char* name, const void* addr, uint32_t len);
