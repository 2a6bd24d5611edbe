// Whether UEFI Secure Boot is in force, from the firmware's variables.
#pragma once

#include <stdint.h>

enum secure_boot_state : uint32_t {
  SECURE_BOOT_UNKNOWN = 1,
  SECURE_BOOT_DISABLED = 2,
  SECURE_BOOT_ENABLED = 3,
};

// Reads "SecureBoot", "SetupMode" and "MokSBStateRT" through GetVariable (boot services
// must still be running). Unknown only when "SecureBoot" cannot be read for a reason
// other than its absence; logs that, and logs when the answer is enabled.
secure_boot_state query_secure_boot_state();
