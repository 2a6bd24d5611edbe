// Host build only: what the image does with processor instructions or by jumping into
// the decompressor, recorded or scripted for the tests.
#if !defined(VELMO_TARGET)

#include "host_seams.h"

namespace {
// Supervisor mode, MMU on, long descriptors: a machine the stub accepts.
constexpr cpu_register_values DEFAULT_REGISTERS = {0x600001d3, 0x00c5187d, 0, 0x10101105, 0};
}  // namespace

cpu_register_values host_cpu_registers = DEFAULT_REGISTERS;
handoff_registers host_handoff = {0, 0, 0, 0};

void reset_host_seams() {
  host_cpu_registers = DEFAULT_REGISTERS;
  host_handoff = {0, 0, 0, 0};
}

extern "C" {
uint32_t read_cpsr() { return host_cpu_registers.cpsr; }
uint32_t read_sctlr() { return host_cpu_registers.sctlr; }
uint32_t read_hsctlr() {
  if ((host_cpu_registers.cpsr & PSR_MODE_FIELD) != PSR_MODE_HYP_VALUE)
    host_cpu_registers.hsctlr_reads_outside_hyp++;
  return host_cpu_registers.hsctlr;
}
uint32_t read_id_mmfr0() { return host_cpu_registers.id_mmfr0; }

void stub_handoff_entry(uint32_t destination, uint32_t tree, uint32_t tree_size) {
  host_handoff.calls++;
  host_handoff.r0 = destination;
  host_handoff.r1 = tree;
  host_handoff.r2 = tree_size;
}
}

#endif
