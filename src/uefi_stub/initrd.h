// The initial RAM disk from the firmware's provider: a handle with the Load File 2
// protocol on the vendor media device path of VELMO_EFI_INITRD_MEDIA_GUID. There is no
// option that names a file; no provider means no initial RAM disk.
#pragma once

#include "efi.h"

// The provider's device path: one vendor media node, then the end node.
constexpr uint32_t INITRD_LOCATOR_SIZE = 24;
extern const uint8_t initrd_locator[INITRD_LOCATOR_SIZE];

// Finds the provider, asks it for the size and reads the whole disk into loader-data
// pages that lie wholly below hard_limit. `image` and `soft_limit` are not used.
// Returns:
//   0                       *address and *size describe the loaded disk, or are both 0
//                           when there is no provider (LocateDevicePath or HandleProtocol
//                           answers EFI_NOT_FOUND)
//   EFI_INVALID_PARAMETER   address or size is null
//   EFI_LOAD_ERROR          the size probe did not answer EFI_BUFFER_TOO_SMALL, or the
//                           load failed or claimed more bytes than it was given (its
//                           pages are released)
//   other errors            of LocateDevicePath, HandleProtocol or the page allocation
//                           (a disk that finds no room is a failure, not "no disk")
// On failure the outputs keep their values.
EFI_STATUS initrd_from_media_provider(EFI_LOADED_IMAGE_PROTOCOL* image, uint32_t* address,
                                      uint32_t* size, uint32_t soft_limit, uint32_t hard_limit);
