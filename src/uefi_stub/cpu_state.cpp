// The CPU-mode record: entry state and refusal of short-descriptor-only processors.
#include "cpu_state.h"

#include "cpu_registers.h"
#include "efi.h"
#include "firmware.h"
#include "log.h"
#include "memory_services.h"
#include "stub_globals.h"
#include "support.h"

namespace {

// The other CPSR bits are masked off before the comparison: 0x1da & 0x1f is 0x1a, HYP, while 0x1d3
// & 0x1f is 0x13, not HYP.
bool in_hyp_mode(uint32_t cpsr) { return (cpsr & PSR_MODE_FIELD) == PSR_MODE_HYP_VALUE; }

// HSCTLR can be read in HYP mode only, so the caller's cpsr must be that of the mode the processor
// is in at this moment.
uint32_t system_control(uint32_t cpsr) { return in_hyp_mode(cpsr) ? read_hsctlr() : read_sctlr(); }

// Bits 3:0 as a signed 4-bit number: 8 to 15 are negative.
int32_t vmsa_support(uint32_t id_mmfr0) {
  // 0x5 stays 5 and passes the check for long descriptors; 0xf becomes -1 and fails it.
  int32_t v = static_cast<int32_t>(id_mmfr0 & 0xf);
  return v >= 8 ? v - 16 : v;
}

}  // namespace

EFI_STATUS check_entry_cpu_state() {
  uint32_t cpsr = read_cpsr();
  uint32_t control = system_control(cpsr);
  stub_log(LOG_INFO "Entering in %s mode with MMU %sabled\n", in_hyp_mode(cpsr) ? "HYP" : "SVC",
           (control & SYSTEM_CONTROL_MMU) ? "en" : "dis");

  void* block = nullptr;
  EFI_STATUS status = pool_alloc(sizeof(cpu_mode_record), &block);
  if (EFI_ERROR(status)) {
    stub_log(LOG_ERR "ERROR: allocate_pool() failed\n");
    return status;
  }
  cpu_mode_record_ptr = static_cast<cpu_mode_record*>(block);
  // The hand-off half is written only after the exit; until then it reads as zero.
  memset(cpu_mode_record_ptr, 0, sizeof(cpu_mode_record));
  cpu_mode_record_ptr->entry_cpsr = cpsr;
  cpu_mode_record_ptr->entry_system_control = control;

  EFI_BOOT_SERVICES* bs = boot_services();
  status = bs->InstallConfigurationTable(&VELMO_CPU_MODE_RECORD_GUID, cpu_mode_record_ptr);
  if (EFI_ERROR(status)) {
    stub_log(LOG_ERR "ERROR: install_configuration_table() failed\n");
    pool_free(cpu_mode_record_ptr);
    cpu_mode_record_ptr = nullptr;
    return status;
  }

  if (vmsa_support(read_id_mmfr0()) < VMSA_LONG_DESCRIPTORS) {
    stub_log(LOG_ERR "ERROR: This LPAE kernel is not supported by your CPU\n");
    // Withdrawn before the free, since a null table removes the GUID's entry; in the other order
    // the firmware's list would still point at released pool.
    bs->InstallConfigurationTable(&VELMO_CPU_MODE_RECORD_GUID, nullptr);
    pool_free(cpu_mode_record_ptr);
    cpu_mode_record_ptr = nullptr;
    return EFI_UNSUPPORTED;
  }
  return EFI_SUCCESS;
}

void record_handoff_cpu_state() {
  cpu_mode_record* record = cpu_mode_record_ptr;
  // The failure paths that release the record also reset the pointer, so this test keeps the
  // writes off freed memory.
  if (record == nullptr) return;
  uint32_t cpsr = read_cpsr();
  record->handoff_cpsr = cpsr;
  record->handoff_system_control = system_control(cpsr);
}
