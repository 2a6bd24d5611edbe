// The initial RAM disk from the Load File 2 provider on the vendor media device path.
#include "initrd.h"

#include "log.h"
#include "memory_services.h"
#include "stub_globals.h"
#include "firmware.h"

namespace {

constexpr uint64_t HIGHEST_32BIT_ADDRESS = 0xffffffffu;


// LocateDevicePath and HandleProtocol share one exit: not finding the provider means
// there is no disk. A disk that finds no room is a failure, so the page allocation does
// not come here.
EFI_STATUS provider_missing(EFI_STATUS status, uint32_t* address, uint32_t* size) {
  if (status != EFI_NOT_FOUND) return status;
  *address = 0;
  *size = 0;
  return EFI_SUCCESS;
}

}  // namespace

// Vendor media node (type 4, sub-type 3, length 20) with the GUID in UEFI byte order,
// then the end-of-entire-path node.
const uint8_t initrd_locator[INITRD_LOCATOR_SIZE] = {
    MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, 0x14, 0x00,
    0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f,
    0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68,
    END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 0x04, 0x00,
};

EFI_STATUS initrd_from_media_provider(EFI_LOADED_IMAGE_PROTOCOL*, uint32_t* address,
                                      uint32_t* size, uint32_t, uint32_t hard_limit) {
  if (address == nullptr || size == nullptr) return EFI_INVALID_PARAMETER;

  // The firmware reads the path and moves it past the part it matched; what remains is
  // the file path the provider expects (the whole path is not found).
  auto* path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(const_cast<uint8_t*>(initrd_locator));
  EFI_HANDLE handle = nullptr;
  EFI_STATUS status = boot_services()->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &path,
                                                        &handle);
  if (EFI_ERROR(status)) return provider_missing(status, address, size);

  EFI_LOAD_FILE2_PROTOCOL* provider = nullptr;
  status = boot_services()->HandleProtocol(handle, &EFI_LOAD_FILE2_PROTOCOL_GUID,
                                           reinterpret_cast<void**>(&provider));
  if (EFI_ERROR(status)) return provider_missing(status, address, size);

  UINTN wanted = 0;
  status = provider->LoadFile(provider, path, false, &wanted, nullptr);
  if (status != EFI_BUFFER_TOO_SMALL) return EFI_LOAD_ERROR;
  // Our addresses and sizes are 32-bit; a larger disk cannot be placed.
  if (wanted > HIGHEST_32BIT_ADDRESS) return EFI_OUT_OF_RESOURCES;

  uint32_t buffer = 0;
  status = alloc_pages_under_limit(static_cast<uint32_t>(wanted), &buffer, hard_limit);
  if (EFI_ERROR(status)) return status;

  // The provider may shrink the size; one that claims more than it was given has
  // written past what we own, so nothing of it is trusted.
  UINTN loaded = wanted;
  status = provider->LoadFile(provider, path, false, &loaded,
                              reinterpret_cast<void*>(static_cast<uintptr_t>(buffer)));
  if (status != EFI_SUCCESS || loaded > wanted) {
    release_page_range(static_cast<uint32_t>(wanted), buffer);
    return EFI_LOAD_ERROR;
  }

  *address = buffer;
  *size = static_cast<uint32_t>(loaded);
  stub_log(LOG_INFO "Loaded initrd from VELMO_EFI_INITRD_MEDIA_GUID device path\n");
  return EFI_SUCCESS;
}
