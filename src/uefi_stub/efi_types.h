// Base types of the UEFI interface as the stub uses them. In the image they have the
// widths of 32-bit ARM; in the host build UINTN and pointers are native, so the same code
// runs against the test firmware (which hands out addresses below 4 GiB).
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef uint8_t BOOLEAN;
typedef uint8_t UINT8;
typedef uint16_t UINT16;
typedef uint32_t UINT32;
typedef uint64_t UINT64;
typedef int8_t INT8;
typedef int16_t INT16;
typedef int32_t INT32;
typedef int64_t INT64;
typedef uintptr_t UINTN;
typedef intptr_t INTN;
typedef uint16_t CHAR16;
typedef char CHAR8;
typedef void VOID;
typedef UINTN EFI_STATUS;
typedef VOID* EFI_HANDLE;
typedef VOID* EFI_EVENT;
typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef UINT64 EFI_VIRTUAL_ADDRESS;

struct EFI_GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};

// The firmware's calling convention on 32-bit ARM is the platform's own.
#define EFIAPI

// Status codes: the high bit of UINTN marks an error.
#define EFI_ERROR_BIT (static_cast<EFI_STATUS>(1) << (sizeof(EFI_STATUS) * 8 - 1))
#define EFI_ERR(n) (EFI_ERROR_BIT | (n))
#define EFI_ERROR(status) (((status) & EFI_ERROR_BIT) != 0)

constexpr EFI_STATUS EFI_SUCCESS = 0;
constexpr EFI_STATUS EFI_LOAD_ERROR = EFI_ERR(1);
constexpr EFI_STATUS EFI_INVALID_PARAMETER = EFI_ERR(2);
constexpr EFI_STATUS EFI_UNSUPPORTED = EFI_ERR(3);
constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = EFI_ERR(4);
constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = EFI_ERR(5);
constexpr EFI_STATUS EFI_NOT_READY = EFI_ERR(6);
constexpr EFI_STATUS EFI_DEVICE_ERROR = EFI_ERR(7);
constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = EFI_ERR(9);
constexpr EFI_STATUS EFI_NOT_FOUND = EFI_ERR(14);
constexpr EFI_STATUS EFI_TIMEOUT = EFI_ERR(18);

// The stub's statuses are the 32-bit ones of the image. On the host the error bit is bit
// 63; tests compare through this helper so that the same expectations hold on both.
constexpr uint32_t efi_status_code32(EFI_STATUS s) {
  return static_cast<uint32_t>(s & 0x7fffffffu) | (EFI_ERROR(s) ? 0x80000000u : 0u);
}
