// The configuration tables the UEFI stub publishes for the kernel, found through the
// system table named in the tree's "/chosen".
#pragma once

// Reports seed_record=<address> and dumps "seed_record.bin" (its size word and that many
// bytes, capped), or seed_record=none; the same as tpm_log_copy=... and
// "tpm_log_copy.bin" (the 9 bytes of fields, the log and 3 bytes of padding; capped).
// display_record=<address> and "display_record.bin" (its 64 bytes), or
// display_record=none; initrd_start and initrd_end from "/chosen" and "initrd.bin" (the
// bytes between them, capped), or initrd=none.
void report_stub_records(const void* fdt);

// For a tree written by the UEFI stub (it names the system table in "/chosen"): the
// stub's records and the PCI functions' state (pci_report.h). Nothing for other trees.
void report_firmware_handoff(const void* fdt);
