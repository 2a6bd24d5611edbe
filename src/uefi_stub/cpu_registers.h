// The processor registers the stub reads. In the image they are single instructions
// (cpu_registers_arm.S); in the host build they return what the test scripted in
// host_cpu_registers.
#pragma once

#include <stdint.h>

constexpr uint32_t PSR_MODE_FIELD = 0x1f;
constexpr uint32_t PSR_MODE_HYP_VALUE = 0x1a;
constexpr uint32_t SYSTEM_CONTROL_MMU = 0x1;  // SCTLR / HSCTLR bit 0 (M)

extern "C" {
uint32_t read_cpsr();
uint32_t read_sctlr();
uint32_t read_hsctlr();  // HYP mode only
uint32_t read_id_mmfr0();
}

#if !defined(VELMO_TARGET)
struct cpu_register_values {
  uint32_t cpsr;
  uint32_t sctlr;
  uint32_t hsctlr;
  uint32_t id_mmfr0;
  int hsctlr_reads_outside_hyp;  // a read that would be undefined on the processor
};
extern cpu_register_values host_cpu_registers;
#endif
