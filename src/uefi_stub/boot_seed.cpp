// The random seed: fresh bytes from the firmware's RNG protocol with an earlier loader's
// seed appended, installed as one configuration table for the kernel.
#include "boot_seed.h"

#include "log.h"
#include "memory_services.h"
#include "stub_globals.h"
#include "support.h"
#include "firmware.h"

namespace {


EFI_STATUS locate_rng(EFI_RNG_PROTOCOL** rng) {
  void* interface = nullptr;
  EFI_STATUS status = boot_services()->LocateProtocol(&EFI_RNG_PROTOCOL_GUID, nullptr, &interface);
  *rng = static_cast<EFI_RNG_PROTOCOL*>(interface);
  return status;
}

// The raw algorithm gives the most direct entropy; a firmware that does not offer it
// still fills the bytes with its default one.
EFI_STATUS fill_fresh_bytes(EFI_RNG_PROTOCOL* rng, uint8_t* bytes) {
  EFI_STATUS status = rng->GetRNG(rng, &EFI_RNG_ALGORITHM_RAW, BOOT_SEED_FRESH_BYTES, bytes);
  if (status == EFI_UNSUPPORTED)
    status = rng->GetRNG(rng, nullptr, BOOT_SEED_FRESH_BYTES, bytes);
  return status;
}

uint32_t read_u32(const void* p) {
  uint32_t v;
  memcpy(&v, p, sizeof(v));
  return v;
}

void warn_retained(const void* previous) {
  if (previous != nullptr) stub_log(LOG_WARN "WARNING: Retaining bootloader-supplied seed only");
}

// Zeros that the compiler keeps although the memory is released right after and never
// read again.
void wipe_secret(void* buffer, uint32_t size) {
  memset(buffer, 0, size);
  __asm__ __volatile__("" : : "r"(buffer) : "memory");
}

}  // namespace

EFI_STATUS publish_boot_seed() {
  EFI_RNG_PROTOCOL* rng = nullptr;
  EFI_STATUS status = locate_rng(&rng);
  if (EFI_ERROR(status)) return status;

  uint8_t* previous = static_cast<uint8_t*>(lookup_vendor_table(VELMO_BOOT_SEED_RECORD_GUID));
  uint32_t carried = 0;
  if (previous != nullptr) {
    uint32_t previous_size = read_u32(previous);
    if (previous_size <= BOOT_SEED_CARRY_MAX) carried = previous_size;
  }

  uint32_t record_size = BOOT_SEED_SIZE_FIELD + BOOT_SEED_FRESH_BYTES + carried;
  void* block = nullptr;
  status = pool_alloc_typed(EfiACPIReclaimMemory, record_size, &block);
  if (EFI_ERROR(status)) {
    stub_log(LOG_WARN "WARNING: Failed to allocate memory for RNG seed.\n");
    warn_retained(previous);
    return status;
  }
  uint8_t* record = static_cast<uint8_t*>(block);

  status = fill_fresh_bytes(rng, record + BOOT_SEED_SIZE_FIELD);
  if (!EFI_ERROR(status)) {
    uint32_t seed_size = BOOT_SEED_FRESH_BYTES + carried;
    memcpy(record, &seed_size, sizeof(seed_size));
    if (carried != 0)
      memcpy(record + BOOT_SEED_SIZE_FIELD + BOOT_SEED_FRESH_BYTES,
             previous + BOOT_SEED_SIZE_FIELD, carried);
    status = boot_services()->InstallConfigurationTable(&VELMO_BOOT_SEED_RECORD_GUID, record);
  }
  if (EFI_ERROR(status)) {
    wipe_secret(record, record_size);
    pool_free(record);
    stub_log(LOG_WARN "WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL\n");
    warn_retained(previous);
    return status;
  }

  // The earlier seed now lives on in the new record only. A record that carried nothing
  // (empty, or of a size not trusted) is left alone: it is out of the table already.
  if (carried != 0) {
    wipe_secret(previous + BOOT_SEED_SIZE_FIELD, carried);
    pool_free(previous);
  }
  return EFI_SUCCESS;
}

EFI_STATUS read_firmware_random(uint32_t size, void* buffer) {
  EFI_RNG_PROTOCOL* rng = nullptr;
  EFI_STATUS status = locate_rng(&rng);
  if (EFI_ERROR(status)) return status;
  return rng->GetRNG(rng, nullptr, size, static_cast<uint8_t*>(buffer));
}
