// query_secure_boot_state from every combination of the three variables that matters,
// against the test firmware's variable store.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fake_firmware.h"
#include "secure_boot.h"

namespace {

constexpr uint32_t NV = EFI_VARIABLE_NON_VOLATILE;
constexpr uint32_t BS_RT = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
const std::string kUnknown = "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\n";
const std::string kEnabled = "EFI stub: UEFI Secure Boot is enabled.\n";

// The console's text with the firmware's CR LF line ends read as LF.
std::string console_text(const fake::fake_firmware& fw) {
  std::string out;
  for (char c : fw.console_utf8())
    if (c != '\r') out.push_back(c);
  return out;
}

using bytes = std::optional<std::vector<uint8_t>>;  // absent when nullopt

// The names GetVariable was asked for, in order, passed on to the fake's store.
std::vector<std::u16string> asked;
EFI_STATUS(EFIAPI* store_get_variable)(const CHAR16*, const EFI_GUID*, UINT32*, UINTN*, VOID*);

EFI_STATUS EFIAPI recording_get_variable(const CHAR16* name, const EFI_GUID* vendor,
                                         UINT32* attributes, UINTN* size, VOID* data) {
  std::u16string n;
  for (const CHAR16* p = name; *p; p++) n.push_back(static_cast<char16_t>(*p));
  asked.push_back(n);
  EXPECT_EQ(*size, 1u);
  if (n == u"MokSBStateRT")
    EXPECT_EQ(std::memcmp(vendor, &MOK_VARIABLE_VENDOR_GUID, sizeof(EFI_GUID)), 0);
  else
    EXPECT_EQ(std::memcmp(vendor, &EFI_GLOBAL_VARIABLE, sizeof(EFI_GUID)), 0);
  return store_get_variable(name, vendor, attributes, size, data);
}

struct state_case {
  const char* what;
  bytes secure_boot;
  bytes setup_mode;
  bytes mok;
  uint32_t mok_attributes;
  secure_boot_state expected;
  std::vector<std::u16string> reads;
};

// Runs the query against a firmware holding the row's variables; returns the state and
// what was logged.
secure_boot_state query(const state_case& r, std::string* console,
                        std::vector<EFI_STATUS> script = {}) {
  fake::fake_firmware fw;
  asked.clear();
  store_get_variable = fw.runtime_services->GetVariable;
  fw.runtime_services->GetVariable = recording_get_variable;
  if (r.secure_boot)
    fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, BS_RT | NV, *r.secure_boot);
  if (r.setup_mode) fw.set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, BS_RT, *r.setup_mode);
  if (r.mok)
    fw.set_variable(u"MokSBStateRT", MOK_VARIABLE_VENDOR_GUID, r.mok_attributes, *r.mok);
  fw.script(fake::service::GetVariable, std::move(script));
  secure_boot_state state = query_secure_boot_state();
  *console = console_text(fw);
  EXPECT_TRUE(fw.ledger_empty()) << fw.ledger_report();
  return state;
}

TEST(SecureBoot, StateFromTheVariables) {
  const std::u16string SB = u"SecureBoot", SM = u"SetupMode", MOK = u"MokSBStateRT";
  const std::vector<uint8_t> zero{0}, one{1}, two{2};
  const state_case rows[] = {
      {"no SecureBoot", {}, one, one, BS_RT, SECURE_BOOT_DISABLED, {SB}},
      {"SecureBoot of 4 bytes", std::vector<uint8_t>{1, 0, 0, 0}, {}, {}, 0,
       SECURE_BOOT_UNKNOWN, {SB}},
      {"off", zero, zero, one, BS_RT, SECURE_BOOT_DISABLED, {SB, SM}},
      {"off, setup mode missing", zero, {}, {}, 0, SECURE_BOOT_DISABLED, {SB, SM}},
      {"on, setup mode", one, one, {}, 0, SECURE_BOOT_DISABLED, {SB, SM}},
      {"on, nothing else", one, {}, {}, 0, SECURE_BOOT_ENABLED, {SB, SM, MOK}},
      {"any non-zero is on", two, zero, {}, 0, SECURE_BOOT_ENABLED, {SB, SM, MOK}},
      {"setup mode 2 is not setup mode", one, two, {}, 0, SECURE_BOOT_ENABLED, {SB, SM, MOK}},
      {"shim override, volatile", one, zero, one, BS_RT, SECURE_BOOT_DISABLED, {SB, SM, MOK}},
      {"shim override, non-volatile", one, zero, one, BS_RT | NV, SECURE_BOOT_ENABLED,
       {SB, SM, MOK}},
      {"shim override of 0", one, zero, zero, BS_RT, SECURE_BOOT_ENABLED, {SB, SM, MOK}},
      {"shim override of 2 bytes", one, zero, std::vector<uint8_t>{1, 1}, BS_RT,
       SECURE_BOOT_ENABLED, {SB, SM, MOK}},
      // A read counts only when exactly one byte comes back.
      {"SecureBoot empty", std::vector<uint8_t>{}, {}, {}, 0, SECURE_BOOT_UNKNOWN, {SB}},
      {"SetupMode empty", one, std::vector<uint8_t>{}, {}, 0, SECURE_BOOT_ENABLED,
       {SB, SM, MOK}},
      {"shim override empty", one, zero, std::vector<uint8_t>{}, BS_RT, SECURE_BOOT_ENABLED,
       {SB, SM, MOK}},
  };
  for (const state_case& r : rows) {
    SCOPED_TRACE(r.what);
    std::string console;
    EXPECT_EQ(query(r, &console), r.expected);
    EXPECT_EQ(asked, r.reads);
    const std::string message = r.expected == SECURE_BOOT_UNKNOWN   ? kUnknown
                                : r.expected == SECURE_BOOT_ENABLED ? kEnabled
                                                                    : "";
    EXPECT_EQ(console, message);
  }
}

// Reads that fail for a reason other than absence: only the first makes the state unknown;
// the others count as "not in setup mode" and "no override".
TEST(SecureBoot, FailedReads) {
  using fake::PASS;
  const std::vector<uint8_t> zero{0}, one{1};
  struct row {
    state_case store;
    std::vector<EFI_STATUS> script;  // GetVariable results in order; PASS reads the store
  };
  const row rows[] = {
      {{"SecureBoot unreadable", one, one, {}, 0, SECURE_BOOT_UNKNOWN, {}}, {EFI_DEVICE_ERROR}},
      {{"SetupMode unreadable", one, one, {}, 0, SECURE_BOOT_ENABLED, {}},
       {PASS, EFI_DEVICE_ERROR}},
      {{"MokSBStateRT unreadable", one, zero, one, BS_RT, SECURE_BOOT_ENABLED, {}},
       {PASS, PASS, EFI_DEVICE_ERROR}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.store.what);
    std::string console;
    EXPECT_EQ(query(r.store, &console, r.script), r.store.expected);
    EXPECT_EQ(console, r.store.expected == SECURE_BOOT_UNKNOWN ? kUnknown : kEnabled);
  }
}

// A firmware that writes the byte but reports a size other than 1: the byte must not
// count, whatever was written.
EFI_STATUS EFIAPI miscounting_get_variable(const CHAR16* name, const EFI_GUID*,
                                           UINT32* attributes, UINTN* size, VOID* data) {
  std::u16string n;
  for (const CHAR16* p = name; *p; p++) n.push_back(static_cast<char16_t>(*p));
  *static_cast<uint8_t*>(data) = 1;
  if (attributes) *attributes = EFI_VARIABLE_BOOTSERVICE_ACCESS;
  *size = n == u"SecureBoot" ? 1 : n == u"SetupMode" ? 0 : 2;
  return EFI_SUCCESS;
}

TEST(SecureBoot, BytesWithTheWrongSizeDoNotCount) {
  fake::fake_firmware fw;
  fw.runtime_services->GetVariable = miscounting_get_variable;
  EXPECT_EQ(query_secure_boot_state(), SECURE_BOOT_ENABLED);
  EXPECT_EQ(console_text(fw), kEnabled);
}

}  // namespace
