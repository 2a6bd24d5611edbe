// The firmware interface of the stub: system table, boot and runtime services, memory
// descriptors, configuration tables and the protocols the stub calls, with their UEFI
// names. Every table lists its slots in firmware order so that offsets match; slots the
// stub never calls are typed VOID*. In the image pointers are 32 bits wide and the
// offsets are checked below; the host build compiles the same layout natively for the
// test firmware.
//
// Parameters that the firmware only reads are const here (same ABI), so that GUID
// constants and string literals can be passed directly.
#pragma once

#include "efi_types.h"

typedef UINTN EFI_TPL;

struct EFI_SYSTEM_TABLE;
struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL;
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;
struct EFI_DEVICE_PATH_PROTOCOL;
struct EFI_FILE_PROTOCOL;

// ---------------------------------------------------------------------------------------
// GUIDs

#define EFI_DEFINE_GUID(name, d1, d2, d3, b0, b1, b2, b3, b4, b5, b6, b7) \
  constexpr EFI_GUID name = {d1, d2, d3, {b0, b1, b2, b3, b4, b5, b6, b7}}

EFI_DEFINE_GUID(EFI_LOADED_IMAGE_PROTOCOL_GUID, 0x5b1b31a1, 0x9562, 0x11d2,
                0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b);
EFI_DEFINE_GUID(EFI_DEVICE_PATH_PROTOCOL_GUID, 0x09576e91, 0x6d3f, 0x11d2,
                0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b);
EFI_DEFINE_GUID(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, 0x964e5b22, 0x6459, 0x11d2,
                0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b);
// Not a protocol: the information type passed to EFI_FILE_PROTOCOL::GetInfo to get an
// EFI_FILE_INFO.
EFI_DEFINE_GUID(EFI_FILE_INFO_ID, 0x09576e92, 0x6d3f, 0x11d2,
                0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b);
EFI_DEFINE_GUID(EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, 0x9042a9de, 0x23dc, 0x4a38,
                0x96, 0xfb, 0x7a, 0xde, 0xd0, 0x80, 0x51, 0x6a);
// A tag on the handles of active console output devices; display set-up looks for it to prefer
// such a device.
EFI_DEFINE_GUID(EFI_CONSOLE_OUT_DEVICE_GUID, 0xd3b36f2c, 0xd551, 0x11d4,
                0x9a, 0x46, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d);
EFI_DEFINE_GUID(EFI_RNG_PROTOCOL_GUID, 0x3152bca5, 0xeade, 0x433d,
                0x86, 0x2e, 0xc0, 0x1c, 0xdc, 0x29, 0x1f, 0x44);
// Names an algorithm for GetRNG: raw output of the entropy source, not that of a deterministic
// generator.
EFI_DEFINE_GUID(EFI_RNG_ALGORITHM_RAW, 0xe43176d7, 0xb6e8, 0x4827,
                0xb7, 0x84, 0x7f, 0xfd, 0xc4, 0xb6, 0x85, 0x61);
EFI_DEFINE_GUID(EFI_TCG2_PROTOCOL_GUID, 0x607f766c, 0x7455, 0x42be,
                0x93, 0x0b, 0xe4, 0xd7, 0x6d, 0xb2, 0x72, 0x0f);
// The key of a configuration table, found by searching the system table's list and not through a
// protocol lookup.
EFI_DEFINE_GUID(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, 0x1e2ed096, 0x30e2, 0x4254,
                0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25);
EFI_DEFINE_GUID(EFI_LOAD_FILE2_PROTOCOL_GUID, 0x4006c0c1, 0xfcb3, 0x403e,
                0x99, 0x6d, 0x4a, 0x6c, 0x87, 0x24, 0xe0, 0x6d);
EFI_DEFINE_GUID(EFI_PCI_IO_PROTOCOL_GUID, 0x4cf5b200, 0x68b8, 0x4ca5,
                0x9e, 0xec, 0xb2, 0x3e, 0x3f, 0x50, 0x02, 0x9a);
// The vendor namespace of the variables that the UEFI specification itself defines, for the vendor
// argument of GetVariable.
EFI_DEFINE_GUID(EFI_GLOBAL_VARIABLE, 0x8be4df61, 0x93ca, 0x11d2,
                0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c);
EFI_DEFINE_GUID(MOK_VARIABLE_VENDOR_GUID, 0x605dab50, 0xe046, 0x4300,
                0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23);
EFI_DEFINE_GUID(EFI_DTB_TABLE_GUID, 0xb1b621d5, 0xf19c, 0x41a5,
                0x83, 0x0b, 0xd9, 0x15, 0x2c, 0x69, 0xaa, 0xe0);
EFI_DEFINE_GUID(EFI_PROPERTIES_TABLE_GUID, 0x880aaca3, 0x4adc, 0x4a04,
                0x90, 0x79, 0xb7, 0x47, 0x34, 0x08, 0x25, 0xe5);
EFI_DEFINE_GUID(EFI_RT_PROPERTIES_TABLE_GUID, 0xeb66918a, 0x7eef, 0x402a,
                0x84, 0x2e, 0x93, 0x1d, 0x21, 0xc3, 0x8a, 0xe9);

// The stub's own tables and the initial RAM disk provider's media path.
EFI_DEFINE_GUID(VELMO_BOOT_SEED_RECORD_GUID, 0x1ce1e5bc, 0x7ceb, 0x42f2,
                0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b);
EFI_DEFINE_GUID(VELMO_TPM_LOG_COPY_GUID, 0xb7799cb0, 0xeca2, 0x4943,
                0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa);
EFI_DEFINE_GUID(VELMO_RESERVED_REGIONS_GUID, 0x888eb0c6, 0x8ede, 0x4ff5,
                0xa8, 0xf0, 0x9a, 0xee, 0x5c, 0xb9, 0x77, 0xc2);
EFI_DEFINE_GUID(VELMO_EFI_INITRD_MEDIA_GUID, 0x5568e427, 0x68fc, 0x4f3d,
                0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68);
// VELMO_CPU_MODE_RECORD_GUID and VELMO_DISPLAY_RECORD_GUID live in the stub's data
// (stub_globals.h).

#undef EFI_DEFINE_GUID

// ---------------------------------------------------------------------------------------
// Memory

constexpr UINT32 EFI_PAGE_SIZE = 4096;
// Must agree with EFI_PAGE_SIZE: 1 << 12 is 4096, so a shift converts between pages and bytes.
constexpr UINT32 EFI_PAGE_SHIFT = 12;

// Decides how AllocatePages reads *memory on entry: ignored for any pages, the highest acceptable
// address for a maximum, the exact start for a fixed address.
enum EFI_ALLOCATE_TYPE : UINT32 {
  AllocateAnyPages = 0,
  AllocateMaxAddress = 1,
  AllocateAddress = 2,
  MaxAllocateType = 3,
};

// The numbers are fixed by the firmware interface. Loader and boot-services types are free for the
// system's use after the exit from boot services; the runtime-services types must be preserved,
// which is why the display record is allocated as EfiRuntimeServicesData.
enum EFI_MEMORY_TYPE : UINT32 {
  EfiReservedMemoryType = 0,
  EfiLoaderCode = 1,
  EfiLoaderData = 2,
  EfiBootServicesCode = 3,
  EfiBootServicesData = 4,
  EfiRuntimeServicesCode = 5,
  EfiRuntimeServicesData = 6,
  EfiConventionalMemory = 7,
  EfiUnusableMemory = 8,
  EfiACPIReclaimMemory = 9,
  EfiACPIMemoryNVS = 10,
  EfiMemoryMappedIO = 11,
  EfiMemoryMappedIOPortSpace = 12,
  EfiPalCode = 13,
  EfiPersistentMemory = 14,
  EfiMaxMemoryType = 15,
};

// The cache bits tell which kinds of mapping a region supports, so several can be set at once.
constexpr UINT64 EFI_MEMORY_UC = 0x1;
constexpr UINT64 EFI_MEMORY_WC = 0x2;
constexpr UINT64 EFI_MEMORY_WT = 0x4;
constexpr UINT64 EFI_MEMORY_WB = 0x8;
constexpr UINT64 EFI_MEMORY_XP = 0x4000;
constexpr UINT64 EFI_MEMORY_RUNTIME = 0x8000000000000000ull;
constexpr UINT32 EFI_MEMORY_DESCRIPTOR_VERSION = 1;

// The firmware's descriptors may be longer than this record: walk them by the
// descriptor size it reports.
struct EFI_MEMORY_DESCRIPTOR {
  // Four bytes of padding follow, because PhysicalStart is aligned to 8; the checks below rely on
  // that.
  UINT32 Type;
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  EFI_VIRTUAL_ADDRESS VirtualStart;
  // Counts 4 KiB pages: a start of 0x80000000 and 0x100 pages end at 0x80100000.
  UINT64 NumberOfPages;
  UINT64 Attribute;
};

// ---------------------------------------------------------------------------------------
// Tables

constexpr UINT64 EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ull;    // "IBI SYST"
constexpr UINT64 EFI_BOOT_SERVICES_SIGNATURE = 0x56524553544f4f42ull;   // "BOOTSERV"
constexpr UINT64 EFI_RUNTIME_SERVICES_SIGNATURE = 0x56524553544e5552ull; // "RUNTSERV"

// Begins the system, boot-services and runtime-services tables. Its 24 bytes contain no pointer,
// so it has the same size in both builds.
struct EFI_TABLE_HEADER {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
};

// The entries form an array without order, searched by comparing VendorGuid; the format of the
// table behind the pointer depends on that GUID.
struct EFI_CONFIGURATION_TABLE {
  EFI_GUID VendorGuid;
  VOID* VendorTable;
};

// Events and timers.
constexpr UINT32 EVT_TIMER = 0x80000000u;
constexpr UINT32 EVT_NOTIFY_WAIT = 0x00000100u;
constexpr UINT32 EVT_NOTIFY_SIGNAL = 0x00000200u;
constexpr EFI_TPL TPL_APPLICATION = 4;
constexpr EFI_TPL TPL_CALLBACK = 8;
constexpr EFI_TPL TPL_NOTIFY = 16;

typedef VOID(EFIAPI* EFI_EVENT_NOTIFY)(EFI_EVENT event, VOID* context);

// For SetTimer: relative fires once after the given time, periodic again and again, and cancel
// stops a pending timer.
enum EFI_TIMER_DELAY : UINT32 {
  TimerCancel = 0,
  TimerPeriodic = 1,
  TimerRelative = 2,
};

enum EFI_LOCATE_SEARCH_TYPE : UINT32 {
  AllHandles = 0,
  ByRegisterNotify = 1,
  ByProtocol = 2,
};

// No call through this table is allowed once ExitBootServices has succeeded. The slots are called
// by position, so a slot may change its type but never its place or width.
struct EFI_BOOT_SERVICES {
  EFI_TABLE_HEADER Hdr;
  // Task priority
  VOID* RaiseTPL;
  VOID* RestoreTPL;
  // Memory
  EFI_STATUS(EFIAPI* AllocatePages)(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type,
                                    UINTN pages, EFI_PHYSICAL_ADDRESS* memory);
  EFI_STATUS(EFIAPI* FreePages)(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
  // memory_map_size holds the buffer's size on entry and the map's size on return, also when the
  // buffer is too small. map_key identifies this state of the map, which a later allocation or
  // release can change.
  EFI_STATUS(EFIAPI* GetMemoryMap)(UINTN* memory_map_size, EFI_MEMORY_DESCRIPTOR* memory_map,
                                   UINTN* map_key, UINTN* descriptor_size,
                                   UINT32* descriptor_version);
  // Pool is counted in bytes, and the buffer belongs to the caller until FreePool.
  EFI_STATUS(EFIAPI* AllocatePool)(EFI_MEMORY_TYPE pool_type, UINTN size, VOID** buffer);
  EFI_STATUS(EFIAPI* FreePool)(VOID* buffer);
  // Events and timers
  EFI_STATUS(EFIAPI* CreateEvent)(UINT32 type, EFI_TPL notify_tpl, EFI_EVENT_NOTIFY notify,
                                  VOID* notify_context, EFI_EVENT* event);
  // trigger_time is in units of 100 ns, not microseconds as for Stall: 10 seconds are 100000000.
  EFI_STATUS(EFIAPI* SetTimer)(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 trigger_time);
  EFI_STATUS(EFIAPI* WaitForEvent)(UINTN number_of_events, EFI_EVENT* events, UINTN* index);
  VOID* SignalEvent;
  EFI_STATUS(EFIAPI* CloseEvent)(EFI_EVENT event);
  VOID* CheckEvent;
  // Protocol handlers
  VOID* InstallProtocolInterface;
  VOID* ReinstallProtocolInterface;
  VOID* UninstallProtocolInterface;
  // Stores the interface pointer when the handle carries the protocol, else returns an error;
  // choose_device uses it both for a lookup and for a presence test.
  EFI_STATUS(EFIAPI* HandleProtocol)(EFI_HANDLE handle, const EFI_GUID* protocol,
                                     VOID** interface);
  // A slot without a function, kept because LocateHandle and what follows would otherwise move by
  // one pointer.
  VOID* Reserved;
  VOID* RegisterProtocolNotify;
  // buffer_size is in bytes. With too small a buffer the call fails and stores the size needed, so
  // a first call can measure and a second one fetch.
  EFI_STATUS(EFIAPI* LocateHandle)(EFI_LOCATE_SEARCH_TYPE search_type, const EFI_GUID* protocol,
                                   VOID* search_key, UINTN* buffer_size, EFI_HANDLE* buffer);
  // Finds the handle whose path matches the longest leading part of *device_path and moves
  // *device_path to the part left over.
  EFI_STATUS(EFIAPI* LocateDevicePath)(const EFI_GUID* protocol,
                                       EFI_DEVICE_PATH_PROTOCOL** device_path,
                                       EFI_HANDLE* device);
  // Adds the table, replaces one with the same GUID, or removes it when table is null. The pointer
  // is stored as it stands, so the memory behind it must outlive the entry.
  EFI_STATUS(EFIAPI* InstallConfigurationTable)(const EFI_GUID* guid, VOID* table);
  // Images
  VOID* LoadImage;
  VOID* StartImage;
  VOID* Exit;
  VOID* UnloadImage;
  // map_key must come from the latest GetMemoryMap; if the map has changed since, the call fails
  // and the map has to be fetched again.
  EFI_STATUS(EFIAPI* ExitBootServices)(EFI_HANDLE image_handle, UINTN map_key);
  // Miscellaneous
  VOID* GetNextMonotonicCount;
  EFI_STATUS(EFIAPI* Stall)(UINTN microseconds);
  VOID* SetWatchdogTimer;
  // Driver support
  VOID* ConnectController;
  // A null driver_image stands for all drivers managing the controller, a null child for all its
  // children.
  EFI_STATUS(EFIAPI* DisconnectController)(EFI_HANDLE controller, EFI_HANDLE driver_image,
                                           EFI_HANDLE child);
  // Open and close protocol
  VOID* OpenProtocol;
  VOID* CloseProtocol;
  VOID* OpenProtocolInformation;
  // Library
  VOID* ProtocolsPerHandle;
  VOID* LocateHandleBuffer;
  EFI_STATUS(EFIAPI* LocateProtocol)(const EFI_GUID* protocol, VOID* registration,
                                     VOID** interface);
  VOID* InstallMultipleProtocolInterfaces;
  VOID* UninstallMultipleProtocolInterfaces;
  // CRC
  VOID* CalculateCrc32;
  // Miscellaneous
  VOID* CopyMem;
  VOID* SetMem;
  VOID* CreateEventEx;
};

// Bits of the attributes word that GetVariable reports: kept across resets, readable before the
// exit from boot services, readable at run time.
constexpr UINT32 EFI_VARIABLE_NON_VOLATILE = 0x1;
constexpr UINT32 EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x2;
constexpr UINT32 EFI_VARIABLE_RUNTIME_ACCESS = 0x4;

// This table stays in use after the exit from boot services, unlike EFI_BOOT_SERVICES. A header of
// 24 bytes and 14 pointers gives 80 bytes in the image.
struct EFI_RUNTIME_SERVICES {
  EFI_TABLE_HEADER Hdr;
  // Time
  VOID* GetTime;
  VOID* SetTime;
  VOID* GetWakeupTime;
  VOID* SetWakeupTime;
  // Virtual memory
  EFI_STATUS(EFIAPI* SetVirtualAddressMap)(UINTN memory_map_size, UINTN descriptor_size,
                                           UINT32 descriptor_version,
                                           EFI_MEMORY_DESCRIPTOR* virtual_map);
  VOID* ConvertPointer;
  // Variables
  EFI_STATUS(EFIAPI* GetVariable)(const CHAR16* name, const EFI_GUID* vendor,
                                  UINT32* attributes, UINTN* data_size, VOID* data);
  VOID* GetNextVariableName;
  VOID* SetVariable;
  // Miscellaneous
  VOID* GetNextHighMonotonicCount;
  VOID* ResetSystem;
  // Capsules
  VOID* UpdateCapsule;
  VOID* QueryCapsuleCapabilities;
  // Variable information
  VOID* QueryVariableInfo;
};

// The root of the interface: the firmware passes it to the image's entry point, and the services,
// the consoles and the configuration tables are reached through it.
struct EFI_SYSTEM_TABLE {
  EFI_TABLE_HEADER Hdr;
  CHAR16* FirmwareVendor;
  UINT32 FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL* ConIn;
  EFI_HANDLE ConsoleOutHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* ConOut;
  EFI_HANDLE StandardErrorHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* StdErr;
  EFI_RUNTIME_SERVICES* RuntimeServices;
  EFI_BOOT_SERVICES* BootServices;
  // Number of entries, not bytes, in the array at ConfigurationTable; installing or removing a
  // table can change both.
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE* ConfigurationTable;
};

// Firmware tables the stub reads by GUID.
struct EFI_PROPERTIES_TABLE {
  UINT32 Version;
  UINT32 Length;
  UINT64 MemoryProtectionAttribute;
};
constexpr UINT64 EFI_PROPERTIES_RUNTIME_MEMORY_PROTECTION_NON_EXECUTABLE_PE_DATA = 0x1;

struct EFI_RT_PROPERTIES_TABLE {
  UINT16 Version;
  UINT16 Length;
  UINT32 RuntimeServicesSupported;
};
constexpr UINT32 EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP = 0x80;
constexpr UINT32 EFI_RT_SUPPORTED_ALL = 0x3fff;

// ---------------------------------------------------------------------------------------
// Console

struct EFI_INPUT_KEY {
  // Nonzero for keys without a character, such as the arrows; UnicodeChar is then 0.
  UINT16 ScanCode;
  CHAR16 UnicodeChar;
};

struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL {
  VOID* Reset;
  // Does not wait: with no key pending it returns EFI_NOT_READY.
  EFI_STATUS(EFIAPI* ReadKeyStroke)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* self, EFI_INPUT_KEY* key);
  // Passed to WaitForEvent, alone or with a timer, to sleep until a key comes; it is an event and
  // not a function.
  EFI_EVENT WaitForKey;
};

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
  VOID* Reset;
  // The string is NUL-terminated 16-bit text, so UTF-8 must be converted before it gets here.
  EFI_STATUS(EFIAPI* OutputString)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, const CHAR16* string);
  VOID* TestString;
  VOID* QueryMode;
  VOID* SetMode;
  VOID* SetAttribute;
  VOID* ClearScreen;
  VOID* SetCursorPosition;
  VOID* EnableCursor;
  VOID* Mode;
};

// ---------------------------------------------------------------------------------------
// Device paths

// The node header; the length is little-endian and unaligned.
struct EFI_DEVICE_PATH_PROTOCOL {
  UINT8 Type;
  UINT8 SubType;
  // Two bytes rather than a UINT16, so that a node can start at any address. The value includes
  // the 4-byte header: {0x14, 0x00} is 20, a header and a 16-byte GUID.
  UINT8 Length[2];
};

constexpr UINT8 MEDIA_DEVICE_PATH = 0x04;
constexpr UINT8 MEDIA_VENDOR_DP = 0x03;
// A node with this type and the subtype below ends the path; a walk over the nodes must stop
// there.
constexpr UINT8 END_DEVICE_PATH_TYPE = 0x7f;
constexpr UINT8 END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xff;

// ---------------------------------------------------------------------------------------
// Loaded image

struct EFI_LOADED_IMAGE_PROTOCOL {
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE* SystemTable;
  EFI_HANDLE DeviceHandle;
  EFI_DEVICE_PATH_PROTOCOL* FilePath;
  VOID* Reserved;
  UINT32 LoadOptionsSize;
  VOID* LoadOptions;
  VOID* ImageBase;
  UINT64 ImageSize;
  EFI_MEMORY_TYPE ImageCodeType;
  EFI_MEMORY_TYPE ImageDataType;
  VOID* Unload;
};

// ---------------------------------------------------------------------------------------
// Files

constexpr UINT64 EFI_FILE_MODE_READ = 0x1;
constexpr UINT64 EFI_FILE_MODE_WRITE = 0x2;
constexpr UINT64 EFI_FILE_MODE_CREATE = 0x8000000000000000ull;
constexpr UINT64 EFI_FILE_DIRECTORY = 0x10;

struct EFI_TIME {
  UINT16 Year;
  UINT8 Month;
  UINT8 Day;
  UINT8 Hour;
  UINT8 Minute;
  UINT8 Second;
  UINT8 Pad1;
  UINT32 Nanosecond;
  INT16 TimeZone;
  UINT8 Daylight;
  UINT8 Pad2;
};

// Followed by the NUL-terminated file name; Size counts the whole record.
struct EFI_FILE_INFO {
  UINT64 Size;
  UINT64 FileSize;
  UINT64 PhysicalSize;
  EFI_TIME CreateTime;
  EFI_TIME LastAccessTime;
  EFI_TIME ModificationTime;
  UINT64 Attribute;
  // A flexible array that adds nothing to sizeof: a buffer for GetInfo needs room for the name as
  // well as the 80 bytes before it.
  CHAR16 FileName[];
};

// Stands for an open file or directory; the root from OpenVolume is one too, and Open resolves
// names relative to the handle it is called on.
struct EFI_FILE_PROTOCOL {
  UINT64 Revision;
  EFI_STATUS(EFIAPI* Open)(EFI_FILE_PROTOCOL* self, EFI_FILE_PROTOCOL** new_handle,
                           const CHAR16* file_name, UINT64 open_mode, UINT64 attributes);
  // Each handle from Open or OpenVolume has to be closed separately.
  EFI_STATUS(EFIAPI* Close)(EFI_FILE_PROTOCOL* self);
  VOID* Delete;
  // buffer_size is the room on entry and the bytes read on return; 0 on success means the end of
  // the file.
  EFI_STATUS(EFIAPI* Read)(EFI_FILE_PROTOCOL* self, UINTN* buffer_size, VOID* buffer);
  VOID* Write;
  VOID* GetPosition;
  VOID* SetPosition;
  EFI_STATUS(EFIAPI* GetInfo)(EFI_FILE_PROTOCOL* self, const EFI_GUID* information_type,
                              UINTN* buffer_size, VOID* buffer);
  VOID* SetInfo;
  VOID* Flush;
};

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
  UINT64 Revision;
  EFI_STATUS(EFIAPI* OpenVolume)(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* self,
                                 EFI_FILE_PROTOCOL** root);
};

// ---------------------------------------------------------------------------------------
// Graphics output

enum EFI_GRAPHICS_PIXEL_FORMAT : UINT32 {
  // Named from the lowest address up: red is in byte 0 here, blue in byte 0 for the next format.
  PixelRedGreenBlueReserved8BitPerColor = 0,
  PixelBlueGreenRedReserved8BitPerColor = 1,
  PixelBitMask = 2,
  PixelBltOnly = 3,
  PixelFormatMax = 4,
};

// Meaningful for PixelBitMask only; the other formats imply their layout.
struct EFI_PIXEL_BITMASK {
  UINT32 RedMask;
  UINT32 GreenMask;
  UINT32 BlueMask;
  UINT32 ReservedMask;
};

struct EFI_GRAPHICS_OUTPUT_MODE_INFORMATION {
  UINT32 Version;
  UINT32 HorizontalResolution;
  UINT32 VerticalResolution;
  EFI_GRAPHICS_PIXEL_FORMAT PixelFormat;
  EFI_PIXEL_BITMASK PixelInformation;
  UINT32 PixelsPerScanLine;
};

struct EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE {
  UINT32 MaxMode;
  UINT32 Mode;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* Info;
  UINTN SizeOfInfo;
  EFI_PHYSICAL_ADDRESS FrameBufferBase;
  UINTN FrameBufferSize;
};

struct EFI_GRAPHICS_OUTPUT_PROTOCOL {
  EFI_STATUS(EFIAPI* QueryMode)(EFI_GRAPHICS_OUTPUT_PROTOCOL* self, UINT32 mode_number,
                                UINTN* size_of_info,
                                EFI_GRAPHICS_OUTPUT_MODE_INFORMATION** info);
  EFI_STATUS(EFIAPI* SetMode)(EFI_GRAPHICS_OUTPUT_PROTOCOL* self, UINT32 mode_number);
  VOID* Blt;
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE* Mode;
};

// ---------------------------------------------------------------------------------------
// Random numbers

typedef EFI_GUID EFI_RNG_ALGORITHM;

struct EFI_RNG_PROTOCOL {
  VOID* GetInfo;
  // A null algorithm selects the firmware's default; value must have room for value_length bytes.
  EFI_STATUS(EFIAPI* GetRNG)(EFI_RNG_PROTOCOL* self, const EFI_RNG_ALGORITHM* algorithm,
                             UINTN value_length, UINT8* value);
};

// ---------------------------------------------------------------------------------------
// TPM 2.0

typedef UINT32 EFI_TCG2_EVENT_LOG_FORMAT;
// The older log format holds SHA-1 digests, the newer one can hold digests of several algorithms
// per event, so the two need different parsers.
constexpr EFI_TCG2_EVENT_LOG_FORMAT EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 = 0x1;
constexpr EFI_TCG2_EVENT_LOG_FORMAT EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 = 0x2;

struct EFI_TCG2_PROTOCOL {
  VOID* GetCapability;
  // log_last_entry is the start of the last event and not the log's end, so the length of that
  // event must be worked out to size the log.
  EFI_STATUS(EFIAPI* GetEventLog)(EFI_TCG2_PROTOCOL* self, EFI_TCG2_EVENT_LOG_FORMAT format,
                                  EFI_PHYSICAL_ADDRESS* log_location,
                                  EFI_PHYSICAL_ADDRESS* log_last_entry, BOOLEAN* log_truncated);
  VOID* HashLogExtendEvent;
  VOID* SubmitCommand;
  VOID* GetActivePcrBanks;
  VOID* SetActivePcrBanks;
  VOID* GetResultOfSetActivePcrBanks;
};

// Followed by the events, one TCG_PCR_EVENT2 after the other.
struct EFI_TCG2_FINAL_EVENTS_TABLE {
  UINT64 Version;
  // The events differ in length, so the table's size follows from walking this many of them; the
  // first lies 16 bytes from the start.
  UINT64 NumberOfEvents;
};

// ---------------------------------------------------------------------------------------
// Load File 2

struct EFI_LOAD_FILE2_PROTOCOL {
  // Called with too small a buffer it fails and stores the size needed in *buffer_size; a second
  // call with that room loads the file.
  EFI_STATUS(EFIAPI* LoadFile)(EFI_LOAD_FILE2_PROTOCOL* self,
                               EFI_DEVICE_PATH_PROTOCOL* file_path, BOOLEAN boot_policy,
                               UINTN* buffer_size, VOID* buffer);
};

// ---------------------------------------------------------------------------------------
// PCI I/O

enum EFI_PCI_IO_PROTOCOL_WIDTH : UINT32 {
  // The value is the power of two of the access size: 1 << 2 is 4 bytes for Uint32.
  EfiPciIoWidthUint8 = 0,
  EfiPciIoWidthUint16 = 1,
  EfiPciIoWidthUint32 = 2,
  EfiPciIoWidthUint64 = 3,
};

struct EFI_PCI_IO_PROTOCOL;

struct EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS {
  // count is in units of width, not bytes, so a read of four Uint32 units fills 16 bytes of
  // buffer.
  EFI_STATUS(EFIAPI* Read)(EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width,
                           UINT32 offset, UINTN count, VOID* buffer);
  EFI_STATUS(EFIAPI* Write)(EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width,
                            UINT32 offset, UINTN count, VOID* buffer);
};

// Memory and I/O space accessors; the stub does not use them.
struct EFI_PCI_IO_PROTOCOL_ACCESS {
  VOID* Read;
  VOID* Write;
};

struct EFI_PCI_IO_PROTOCOL {
  VOID* PollMem;
  VOID* PollIo;
  EFI_PCI_IO_PROTOCOL_ACCESS Mem;
  EFI_PCI_IO_PROTOCOL_ACCESS Io;
  // Two pointers and two accessor pairs come first: 6 times 4 bytes puts this at 24 in the image.
  EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS Pci;
  VOID* CopyMem;
  VOID* Map;
  VOID* Unmap;
  VOID* AllocateBuffer;
  VOID* FreeBuffer;
  VOID* Flush;
  EFI_STATUS(EFIAPI* GetLocation)(EFI_PCI_IO_PROTOCOL* self, UINTN* segment, UINTN* bus,
                                  UINTN* device, UINTN* function);
  VOID* Attributes;
  VOID* GetBarAttributes;
  VOID* SetBarAttributes;
  UINT64 RomSize;
  VOID* RomImage;
};

// ---------------------------------------------------------------------------------------
// Layout of the image's 32-bit interface. Every offset the stub relies on is checked.

#if defined(VELMO_TARGET)
static_assert(sizeof(VOID*) == 4 && sizeof(UINTN) == 4, "32-bit firmware interface");
static_assert(sizeof(EFI_GUID) == 16);
static_assert(sizeof(EFI_TABLE_HEADER) == 24);

// A failure here means that a member was added, dropped or resized, and firmware fields would be
// read from the wrong place.
static_assert(offsetof(EFI_SYSTEM_TABLE, FirmwareVendor) == 24);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConsoleInHandle) == 32);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConIn) == 36);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConOut) == 44);
static_assert(offsetof(EFI_SYSTEM_TABLE, StdErr) == 52);
static_assert(offsetof(EFI_SYSTEM_TABLE, RuntimeServices) == 56);
static_assert(offsetof(EFI_SYSTEM_TABLE, BootServices) == 60);
static_assert(offsetof(EFI_SYSTEM_TABLE, NumberOfTableEntries) == 64);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConfigurationTable) == 68);
static_assert(sizeof(EFI_SYSTEM_TABLE) == 72);

static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePages) == 32);
static_assert(offsetof(EFI_BOOT_SERVICES, FreePages) == 36);
static_assert(offsetof(EFI_BOOT_SERVICES, GetMemoryMap) == 40);
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePool) == 44);
static_assert(offsetof(EFI_BOOT_SERVICES, FreePool) == 48);
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEvent) == 52);
static_assert(offsetof(EFI_BOOT_SERVICES, SetTimer) == 56);
static_assert(offsetof(EFI_BOOT_SERVICES, WaitForEvent) == 60);
static_assert(offsetof(EFI_BOOT_SERVICES, CloseEvent) == 68);
static_assert(offsetof(EFI_BOOT_SERVICES, HandleProtocol) == 88);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateHandle) == 100);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateDevicePath) == 104);
static_assert(offsetof(EFI_BOOT_SERVICES, InstallConfigurationTable) == 108);
static_assert(offsetof(EFI_BOOT_SERVICES, ExitBootServices) == 128);
static_assert(offsetof(EFI_BOOT_SERVICES, Stall) == 136);
static_assert(offsetof(EFI_BOOT_SERVICES, DisconnectController) == 148);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 172);
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEventEx) == 196);
// 24 bytes of header and 44 slots of 4 bytes.
static_assert(sizeof(EFI_BOOT_SERVICES) == 200);

static_assert(offsetof(EFI_RUNTIME_SERVICES, SetVirtualAddressMap) == 40);
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetVariable) == 48);
static_assert(sizeof(EFI_RUNTIME_SERVICES) == 80);

static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, PhysicalStart) == 8);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, VirtualStart) == 16);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, NumberOfPages) == 24);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, Attribute) == 32);
static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) == 40);

static_assert(offsetof(EFI_CONFIGURATION_TABLE, VendorTable) == 16);
// No padding: 16 + 4. With 8-byte pointers an entry is 24 bytes, so the array must be walked with
// sizeof.
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 20);
static_assert(offsetof(EFI_PROPERTIES_TABLE, MemoryProtectionAttribute) == 8);
static_assert(offsetof(EFI_RT_PROPERTIES_TABLE, RuntimeServicesSupported) == 4);

static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, OutputString) == 4);
static_assert(offsetof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, ReadKeyStroke) == 4);
static_assert(offsetof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, WaitForKey) == 8);
static_assert(sizeof(EFI_INPUT_KEY) == 4);

static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4);

static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle) == 12);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize) == 24);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptions) == 28);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageBase) == 32);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageSize) == 40);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, Unload) == 56);

static_assert(sizeof(EFI_TIME) == 16);
static_assert(offsetof(EFI_FILE_INFO, FileSize) == 8);
static_assert(offsetof(EFI_FILE_INFO, Attribute) == 72);
// Three 8-byte sizes, three 16-byte times and the 8-byte attribute: 24 + 48 + 8.
static_assert(offsetof(EFI_FILE_INFO, FileName) == 80);
static_assert(offsetof(EFI_FILE_PROTOCOL, Open) == 8);
static_assert(offsetof(EFI_FILE_PROTOCOL, Close) == 12);
static_assert(offsetof(EFI_FILE_PROTOCOL, Read) == 20);
static_assert(offsetof(EFI_FILE_PROTOCOL, GetInfo) == 36);
static_assert(offsetof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, OpenVolume) == 8);

static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL, SetMode) == 4);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL, Mode) == 12);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, Info) == 8);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferBase) == 16);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferSize) == 24);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelFormat) == 12);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelsPerScanLine) == 32);
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION) == 36);

static_assert(offsetof(EFI_RNG_PROTOCOL, GetRNG) == 4);
static_assert(offsetof(EFI_TCG2_PROTOCOL, GetEventLog) == 4);
static_assert(offsetof(EFI_TCG2_FINAL_EVENTS_TABLE, NumberOfEvents) == 8);
static_assert(offsetof(EFI_LOAD_FILE2_PROTOCOL, LoadFile) == 0);

static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Pci) == 24);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, GetLocation) == 56);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, RomSize) == 72);
#endif

// Layout that holds for both builds.
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, PhysicalStart) == 8);
// Fixed-width fields alone make up the record, so pointer width does not change it; 4 bytes of
// padding and 36 of fields make 40.
static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) == 40);
