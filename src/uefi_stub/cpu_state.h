// The CPU state at the firmware's call and at the hand-off, recorded for the kernel in
// a configuration table; processors without the long-descriptor translation format are
// refused.
#pragma once

#include <stdint.h>

#include "efi_types.h"

// Published under VELMO_CPU_MODE_RECORD_GUID. The system-control words are HSCTLR when
// the processor was in HYP mode, else SCTLR.
struct cpu_mode_record {
  uint32_t entry_cpsr;
  uint32_t entry_system_control;
  uint32_t handoff_cpsr;
  uint32_t handoff_system_control;
};
static_assert(sizeof(cpu_mode_record) == 16);

// ID_MMFR0 bits 3:0, read as a signed number, at or above this: long descriptors.
constexpr int32_t VMSA_LONG_DESCRIPTORS = 5;

// Logs the entry mode and MMU state, allocates (zeroed) and installs the record with
// the entry state, then checks the processor. Returns 0; AllocatePool's or
// InstallConfigurationTable's status (the record released); or EFI_UNSUPPORTED for a
// processor without long descriptors (the table withdrawn and the record released).
EFI_STATUS check_entry_cpu_state();

// Fills the record's hand-off half. Runs after the exit from boot services: no
// firmware call, no message.
void record_handoff_cpu_state();
