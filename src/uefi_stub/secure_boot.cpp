// The Secure Boot state. Every variable here is one byte; a read counts only when the
// firmware reports success and exactly one byte, so a stale or oversized answer can
// never pass for a value.
#include "secure_boot.h"

#include "efi.h"
#include "firmware.h"
#include "log.h"
#include "stub_globals.h"

namespace {

constexpr uint8_t MOK_SECURE_BOOT_OFF = 1;
constexpr uint8_t SETUP_MODE_ON = 1;

const CHAR16* ucs2(const char16_t* text) { return reinterpret_cast<const CHAR16*>(text); }

// One byte of a variable. Returns GetVariable's status, or EFI_BAD_BUFFER_SIZE when it
// succeeded with a size other than 1; *value is 0 unless the read counts.
EFI_STATUS read_variable_byte(const CHAR16* name, const EFI_GUID* vendor, UINT32* attributes,
                              uint8_t* value) {
  *value = 0;
  UINTN size = 1;
  EFI_STATUS status =
      runtime_services()->GetVariable(name, vendor, attributes, &size, value);
  if (status == EFI_SUCCESS && size != 1) status = EFI_BAD_BUFFER_SIZE;
  if (status != EFI_SUCCESS) *value = 0;
  return status;
}

}  // namespace

secure_boot_state query_secure_boot_state() {
  uint8_t secure_boot = 0;
  EFI_STATUS status =
      read_variable_byte(ucs2(u"SecureBoot"), &EFI_GLOBAL_VARIABLE, nullptr, &secure_boot);
  if (status == EFI_NOT_FOUND) return SECURE_BOOT_DISABLED;
  if (status != EFI_SUCCESS) {
    stub_log(LOG_ERR "ERROR: Could not determine UEFI Secure Boot status.\n");
    return SECURE_BOOT_UNKNOWN;
  }

  // A failed read leaves the byte 0: not in setup mode.
  uint8_t setup_mode = 0;
  read_variable_byte(ucs2(u"SetupMode"), &EFI_GLOBAL_VARIABLE, nullptr, &setup_mode);
  if (secure_boot == 0 || setup_mode == SETUP_MODE_ON) return SECURE_BOOT_DISABLED;

  // The shim's override counts only as a volatile variable: a non-volatile one could have
  // been planted before this boot.
  UINT32 attributes = 0;
  uint8_t mok_state = 0;
  status = read_variable_byte(ucs2(u"MokSBStateRT"), &MOK_VARIABLE_VENDOR_GUID, &attributes,
                              &mok_state);
  if (status == EFI_SUCCESS && (attributes & EFI_VARIABLE_NON_VOLATILE) == 0 &&
      mok_state == MOK_SECURE_BOOT_OFF)
    return SECURE_BOOT_DISABLED;

  stub_log(LOG_INFO "UEFI Secure Boot is enabled.\n");
  return SECURE_BOOT_ENABLED;
}
