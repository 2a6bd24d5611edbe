// The random seed handed to the kernel: a configuration table under
// VELMO_BOOT_SEED_RECORD_GUID holding fresh bytes from the firmware's RNG protocol, with
// the seed of an earlier loader (found under the same GUID) appended.
#pragma once

#include "efi.h"

// The record, little-endian, in one ACPI-reclaim pool block of 4 + size bytes:
//   u32 size     seed bytes that follow (fresh + carried)
//   bytes[size]  the fresh bytes, then the earlier record's seed bytes in their order
// An earlier loader's record has the same layout.
constexpr uint32_t BOOT_SEED_SIZE_FIELD = 4;
constexpr uint32_t BOOT_SEED_FRESH_BYTES = 32;
// An earlier record's bytes are carried when its size is 1 to this many; a larger size
// is not trusted and carries nothing.
constexpr uint32_t BOOT_SEED_CARRY_MAX = 512;

// Builds and installs the record. Returns 0, or the failure status of LocateProtocol
// (silent: no RNG), AllocatePool, GetRNG or InstallConfigurationTable (each logged as a
// warning). On failure the configuration table is as it was; every block that held seed
// bytes and is released has been overwritten with zeros first. On success an earlier
// record whose bytes were carried has been wiped and released.
EFI_STATUS publish_boot_seed();

// Fills `buffer` with `size` bytes from the RNG protocol's default algorithm. Returns
// LocateProtocol's failure status or GetRNG's status.
EFI_STATUS read_firmware_random(uint32_t size, void* buffer);
