// A copy of the firmware's TPM event log for the kernel, installed as a configuration
// table under VELMO_TPM_LOG_COPY_GUID.
#pragma once

#include "efi.h"

// The copy: one loader-data pool block of log size + 12 bytes, packed, little-endian.
//   0  u32  log size: bytes of log copied
//   4  u32  final-events size: bytes of events in the firmware's final-events table
//           when the copy was made (format 2 only, else 0)
//   8  u8   log format: 1 (TCG 1.2) or 2 (TCG 2)
//   9       the log, then three zero bytes
constexpr uint32_t TPM_LOG_COPY_LOG_SIZE = 0;
constexpr uint32_t TPM_LOG_COPY_FINAL_SIZE = 4;
constexpr uint32_t TPM_LOG_COPY_FORMAT = 8;
constexpr uint32_t TPM_LOG_COPY_LOG = 9;
constexpr uint32_t TPM_LOG_COPY_OVERHEAD = 12;

// No log the firmware reports is trusted beyond this size: a larger one, as a sum of
// the firmware's own fields, is not copied. Real logs are tens of KiB.
constexpr uint32_t TPM_LOG_COPY_MAX_BYTES = 4u << 20;

// Copies the log (format 2 when the firmware offers it, else format 1) and installs the
// copy. Silent when there is no TCG2 protocol or no log, when the firmware's addresses or
// sizes do not describe a log below 4 GiB within the cap, and when the table cannot be
// installed (the copy is then freed); logs an error when the copy cannot be allocated.
void publish_tpm_event_log();

