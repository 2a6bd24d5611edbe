// The CPU-mode record and the refusal of processors without long descriptors.
#include "cpu_registers.h"
#include "cpu_state.h"
#include "stub_boot_support.h"
#include "stub_globals.h"

namespace {

using fake::service;

class CpuState : public stub_test::FirmwareTest {
 protected:
  const cpu_mode_record* installed() const {
    return static_cast<const cpu_mode_record*>(fw.table(VELMO_CPU_MODE_RECORD_GUID));
  }
};

class CpuStateVmsa : public CpuState, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(CpuStateVmsa, OnlyLongDescriptorSupportPasses) {
  uint32_t vmsa = GetParam();
  // The tested field is the low four bits; the higher bits are set so that a check on the whole
  // register would fail. With 5 the register reads 0x10101105 and must pass.
  host_cpu_registers.id_mmfr0 = 0x10101100 | vmsa;
  bool supported = vmsa >= 5 && vmsa <= 7;
  EFI_STATUS status = check_entry_cpu_state();
  if (supported) {
    EXPECT_EQ(status, EFI_SUCCESS);
    ASSERT_NE(installed(), nullptr);
    EXPECT_EQ(installed(), cpu_mode_record_ptr);
    EXPECT_EQ(fw.live_allocations().size(), 1u);
  } else {
    EXPECT_EQ(status, EFI_UNSUPPORTED);
    EXPECT_EQ(installed(), nullptr);  // published, then withdrawn
    // One call to install the record and one to remove it, so the table does not go on pointing at
    // a freed block.
    EXPECT_EQ(fw.calls(service::InstallConfigurationTable), 2);
    EXPECT_TRUE(fw.ledger_empty()) << fw.ledger_report();
    EXPECT_NE(stub_test::console_text(fw).find(
                  "EFI stub: ERROR: This LPAE kernel is not supported by your CPU\n"),
              std::string::npos);
  }
}

// The end is exclusive, so this covers 0 to 15, each value the four-bit field can hold.
INSTANTIATE_TEST_SUITE_P(IdMmfr0, CpuStateVmsa, ::testing::Range(0u, 16u));

struct mode_case {
  uint32_t cpsr, sctlr, hsctlr;
  const char* message;
  // SCTLR's value for an entry in SVC or System mode, HSCTLR's for one in HYP mode. The HYP cases
  // give the two registers opposite MMU bits (bit 0), so reading the wrong one changes the message
  // as well as the record.
  uint32_t recorded_control;
};

class CpuStateMode : public CpuState, public ::testing::WithParamInterface<mode_case> {};

TEST_P(CpuStateMode, ReportsAndRecordsTheEntryState) {
  const mode_case& c = GetParam();
  host_cpu_registers.cpsr = c.cpsr;
  host_cpu_registers.sctlr = c.sctlr;
  host_cpu_registers.hsctlr = c.hsctlr;
  ASSERT_EQ(check_entry_cpu_state(), EFI_SUCCESS);
  // HSCTLR cannot be read outside HYP mode on a real processor, so the mode has to be checked
  // before the register is touched.
  EXPECT_EQ(host_cpu_registers.hsctlr_reads_outside_hyp, 0);
  EXPECT_EQ(stub_test::console_text(fw), std::string("EFI stub: ") + c.message);
  const cpu_mode_record* r = installed();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->entry_cpsr, c.cpsr);
  EXPECT_EQ(r->entry_system_control, c.recorded_control);
  // The hand-off half is zero until the hand-off, whatever the pool block held.
  EXPECT_EQ(r->handoff_cpsr, 0u);
  EXPECT_EQ(r->handoff_system_control, 0u);

  // 0xc0 leaves the five mode bits alone, so the same control register is picked again: 0x1d3
  // becomes 0x113, still SVC.
  host_cpu_registers.cpsr = c.cpsr ^ 0xc0;  // masks changed before the hand-off
  host_cpu_registers.sctlr = c.sctlr & ~1u;
  host_cpu_registers.hsctlr = c.hsctlr & ~1u;
  fw.clear_console();
  record_handoff_cpu_state();
  EXPECT_EQ(r->handoff_cpsr, c.cpsr ^ 0xc0);
  EXPECT_EQ(r->handoff_system_control, c.recorded_control & ~1u);
  EXPECT_TRUE(fw.console_writes.empty());
  // The hand-off half is written into the record already installed, so the pointer taken before
  // stays good and no second installation is made.
  EXPECT_EQ(fw.calls(service::InstallConfigurationTable), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, CpuStateMode,
    ::testing::Values(
        mode_case{0x600001d3, 0x00c5187d, 0x0, "Entering in SVC mode with MMU enabled\n", 0x00c5187d},
        mode_case{0x000001d3, 0x00c50078, 0x0, "Entering in SVC mode with MMU disabled\n", 0x00c50078},
        mode_case{0x000001df, 0x00c5187d, 0x0, "Entering in SVC mode with MMU enabled\n", 0x00c5187d},
        mode_case{0x000001da, 0x00c5187d, 0x30c51878, "Entering in HYP mode with MMU disabled\n", 0x30c51878},
        mode_case{0x000001da, 0x00c50078, 0x30c5187d, "Entering in HYP mode with MMU enabled\n", 0x30c5187d}));

TEST_F(CpuState, FirmwareFailuresAreReturnedAndLeaveNothing) {
  fw.fail_nth(service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(check_entry_cpu_state(), EFI_OUT_OF_RESOURCES);
  EXPECT_NE(stub_test::console_text(fw).find("EFI stub: ERROR: allocate_pool() failed\n"), std::string::npos);
  EXPECT_TRUE(fw.ledger_empty());

  fw.clear_faults();
  // The first attempt ended at the allocation, so this service has not been called yet and its
  // first call is the one that fails.
  fw.fail_nth(service::InstallConfigurationTable, 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(check_entry_cpu_state(), EFI_OUT_OF_RESOURCES);
  EXPECT_NE(stub_test::console_text(fw).find("EFI stub: ERROR: install_configuration_table() failed\n"),
            std::string::npos);
  EXPECT_TRUE(fw.ledger_empty()) << fw.ledger_report();
  EXPECT_EQ(installed(), nullptr);
}

}  // namespace
