// Every firmware call of the stub goes through the one system-table pointer.
#pragma once

#include "efi.h"
#include "stub_globals.h"

inline EFI_BOOT_SERVICES* boot_services() { return firmware_system_table->BootServices; }
inline EFI_RUNTIME_SERVICES* runtime_services() { return firmware_system_table->RuntimeServices; }
