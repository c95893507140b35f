// UEFI base types and the core tables in their 32-bit ARM form: pointers and
// UINTN are 32 bits, UINT64 fields are 8-aligned. Protocol layouts live in
// headers of their own beside this one.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace efi {

using UINT8 = uint8_t;
using UINT16 = uint16_t;
using UINT32 = uint32_t;
using UINT64 = uint64_t;
using INT32 = int32_t;
using UINTN = uint32_t;
using BOOLEAN = uint8_t;
using CHAR16 = char16_t;
using EFI_STATUS = UINTN;
using EFI_HANDLE = void*;
using EFI_EVENT = void*;
using EFI_TPL = UINTN;
using EFI_PHYSICAL_ADDRESS = UINT64;
using EFI_VIRTUAL_ADDRESS = UINT64;

// A 64-bit build would widen every pointer member and shift the offsets asserted below, so it is
// stopped at compile time.
static_assert(sizeof(void*) == 4, "UEFI structures here are the 32-bit ARM ones");

// The top bit of the 32-bit status separates errors from success and warnings.
constexpr EFI_STATUS kErrorBit = 0x80000000u;
// For example, efi_error(14) gives 0x8000000e, the value of EFI_NOT_FOUND.
constexpr EFI_STATUS efi_error(UINTN code) { return kErrorBit | code; }
// Warnings are nonzero but lack the top bit, so they count as not an error here; compare with
// EFI_SUCCESS where a warning matters.
constexpr bool is_error(EFI_STATUS s) { return (s & kErrorBit) != 0; }

constexpr EFI_STATUS EFI_SUCCESS = 0;
constexpr EFI_STATUS EFI_LOAD_ERROR = efi_error(1);
constexpr EFI_STATUS EFI_INVALID_PARAMETER = efi_error(2);
constexpr EFI_STATUS EFI_UNSUPPORTED = efi_error(3);
constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = efi_error(4);
// Size-query calls use this status to report the needed length through their size argument, so it
// is often an expected first answer rather than a failure.
constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = efi_error(5);
constexpr EFI_STATUS EFI_NOT_READY = efi_error(6);
constexpr EFI_STATUS EFI_DEVICE_ERROR = efi_error(7);
constexpr EFI_STATUS EFI_WRITE_PROTECTED = efi_error(8);
constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = efi_error(9);
constexpr EFI_STATUS EFI_VOLUME_CORRUPTED = efi_error(10);
constexpr EFI_STATUS EFI_VOLUME_FULL = efi_error(11);
constexpr EFI_STATUS EFI_NO_MEDIA = efi_error(12);
constexpr EFI_STATUS EFI_MEDIA_CHANGED = efi_error(13);
constexpr EFI_STATUS EFI_NOT_FOUND = efi_error(14);
constexpr EFI_STATUS EFI_ACCESS_DENIED = efi_error(15);
constexpr EFI_STATUS EFI_NO_RESPONSE = efi_error(16);
constexpr EFI_STATUS EFI_NO_MAPPING = efi_error(17);
constexpr EFI_STATUS EFI_TIMEOUT = efi_error(18);
constexpr EFI_STATUS EFI_NOT_STARTED = efi_error(19);
constexpr EFI_STATUS EFI_ALREADY_STARTED = efi_error(20);
constexpr EFI_STATUS EFI_ABORTED = efi_error(21);
// The numbering jumps from 21 to 26; these are firmware-defined values and must not be renumbered
// to close the gap.
constexpr EFI_STATUS EFI_SECURITY_VIOLATION = efi_error(26);

struct EFI_GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};
static_assert(sizeof(EFI_GUID) == 16);

// Comparing bytes is exact because the members fill all 16 bytes with no padding between them.
inline bool guid_equal(const EFI_GUID& a, const EFI_GUID& b) {
  const UINT8* x = reinterpret_cast<const UINT8*>(&a);
  const UINT8* y = reinterpret_cast<const UINT8*>(&b);
  for (int i = 0; i < 16; ++i)
    if (x[i] != y[i]) return false;
  return true;
}

// The header occupies 24 bytes, so the first member of a table that follows it starts at 0x18.
struct EFI_TABLE_HEADER {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
};

constexpr UINT64 EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ull;  // "IBI SYST"

// Values follow from position, with EfiConventionalMemory at 7 and EfiMaxMemoryType at 15.
// Inserting or reordering an entry would change the meaning of descriptors received from the
// firmware.
enum EFI_MEMORY_TYPE : UINT32 {
  EfiReservedMemoryType,
  EfiLoaderCode,
  EfiLoaderData,
  EfiBootServicesCode,
  EfiBootServicesData,
  EfiRuntimeServicesCode,
  EfiRuntimeServicesData,
  EfiConventionalMemory,
  EfiUnusableMemory,
  EfiACPIReclaimMemory,
  EfiACPIMemoryNVS,
  EfiMemoryMappedIO,
  EfiMemoryMappedIOPortSpace,
  EfiPalCode,
  EfiPersistentMemory,
  EfiMaxMemoryType
};

// The address argument of AllocatePages depends on this choice: ignored on input for any pages, an
// upper limit for a maximum address, the exact start for a fixed address. On success it holds the
// address allocated.
enum EFI_ALLOCATE_TYPE : UINT32 { AllocateAnyPages, AllocateMaxAddress, AllocateAddress, MaxAllocateType };

// Bit 63 marks regions that runtime services still need after boot services end, so the kernel
// must keep them mapped and unused.
constexpr UINT64 EFI_MEMORY_RUNTIME = 0x8000000000000000ull;
constexpr UINT32 EFI_MEMORY_DESCRIPTOR_VERSION = 1;

// NumberOfPages counts 4 KiB pages, so 16 pages describe 64 KiB.
struct EFI_MEMORY_DESCRIPTOR {
  UINT32 Type;
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  EFI_VIRTUAL_ADDRESS VirtualStart;
  UINT64 NumberOfPages;
  UINT64 Attribute;
};
// Type takes 4 bytes and 4 bytes of padding align PhysicalStart at 8; four 64-bit fields then end
// at 40. Walk a map by the descriptor size GetMemoryMap returns, since firmware may use a larger
// stride.
static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) == 40 && offsetof(EFI_MEMORY_DESCRIPTOR, PhysicalStart) == 8);

enum EFI_TIMER_DELAY : UINT32 { TimerCancel, TimerPeriodic, TimerRelative };
enum EFI_LOCATE_SEARCH_TYPE : UINT32 { AllHandles, ByRegisterNotify, ByProtocol };
enum EFI_RESET_TYPE : UINT32 { EfiResetCold, EfiResetWarm, EfiResetShutdown, EfiResetPlatformSpecific };

constexpr UINT32 EVT_TIMER = 0x80000000u;
constexpr UINT32 EVT_NOTIFY_WAIT = 0x00000100u;
constexpr UINT32 EVT_NOTIFY_SIGNAL = 0x00000200u;

// Attribute bits are combined: runtime access also requires boot-service access, so a variable
// visible to the kernel that survives reset uses 0x7.
constexpr UINT32 EFI_VARIABLE_NON_VOLATILE = 0x1;
constexpr UINT32 EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x2;
constexpr UINT32 EFI_VARIABLE_RUNTIME_ACCESS = 0x4;

// Common head of every path node. Length is a little-endian byte pair that includes these 4 bytes,
// so adding it to the node address reaches the next node.
struct EFI_DEVICE_PATH_PROTOCOL {
  UINT8 Type;
  UINT8 SubType;
  UINT8 Length[2];
};

struct EFI_INPUT_KEY {
  UINT16 ScanCode;
  CHAR16 UnicodeChar;
};

struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL {
  EFI_STATUS (*Reset)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL*, BOOLEAN);
  EFI_STATUS (*ReadKeyStroke)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL*, EFI_INPUT_KEY*);
  // Pass this to WaitForEvent to sleep until a key arrives; ReadKeyStroke itself does not wait and
  // returns EFI_NOT_READY when none is pending.
  EFI_EVENT WaitForKey;
};

struct SIMPLE_TEXT_OUTPUT_MODE {
  INT32 MaxMode, Mode, Attribute, CursorColumn, CursorRow;
  BOOLEAN CursorVisible;
};

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
  EFI_STATUS (*Reset)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, BOOLEAN);
  EFI_STATUS (*OutputString)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, const CHAR16*);
  EFI_STATUS (*TestString)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, const CHAR16*);
  EFI_STATUS (*QueryMode)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, UINTN, UINTN*, UINTN*);
  EFI_STATUS (*SetMode)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, UINTN);
  EFI_STATUS (*SetAttribute)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, UINTN);
  EFI_STATUS (*ClearScreen)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*);
  EFI_STATUS (*SetCursorPosition)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, UINTN, UINTN);
  EFI_STATUS (*EnableCursor)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, BOOLEAN);
  SIMPLE_TEXT_OUTPUT_MODE* Mode;
};

using EFI_EVENT_NOTIFY = void (*)(EFI_EVENT, void*);

// Calls are made by slot position, so members that are never called must stay, and reordering two
// would call the wrong service without a compile error unless an assert below catches it.
struct EFI_BOOT_SERVICES {
  EFI_TABLE_HEADER Hdr;
  // Task priority
  EFI_TPL (*RaiseTPL)(EFI_TPL);
  void (*RestoreTPL)(EFI_TPL);
  // Memory
  EFI_STATUS (*AllocatePages)(EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN, EFI_PHYSICAL_ADDRESS*);
  EFI_STATUS (*FreePages)(EFI_PHYSICAL_ADDRESS, UINTN);
  // The arguments are buffer size, buffer, map key, descriptor size and descriptor version. The
  // key identifies this exact map, and allocating or freeing memory afterwards can make it stale.
  EFI_STATUS (*GetMemoryMap)(UINTN*, EFI_MEMORY_DESCRIPTOR*, UINTN*, UINTN*, UINT32*);
  EFI_STATUS (*AllocatePool)(EFI_MEMORY_TYPE, UINTN, void**);
  EFI_STATUS (*FreePool)(void*);
  // Events and timers
  EFI_STATUS (*CreateEvent)(UINT32, EFI_TPL, EFI_EVENT_NOTIFY, void*, EFI_EVENT*);
  // Time is in units of 100 ns, so one second is 10,000,000.
  EFI_STATUS (*SetTimer)(EFI_EVENT, EFI_TIMER_DELAY, UINT64);
  EFI_STATUS (*WaitForEvent)(UINTN, EFI_EVENT*, UINTN*);
  EFI_STATUS (*SignalEvent)(EFI_EVENT);
  EFI_STATUS (*CloseEvent)(EFI_EVENT);
  EFI_STATUS (*CheckEvent)(EFI_EVENT);
  // Protocol handlers
  EFI_STATUS (*InstallProtocolInterface)(EFI_HANDLE*, const EFI_GUID*, UINT32, void*);
  EFI_STATUS (*ReinstallProtocolInterface)(EFI_HANDLE, const EFI_GUID*, void*, void*);
  EFI_STATUS (*UninstallProtocolInterface)(EFI_HANDLE, const EFI_GUID*, void*);
  EFI_STATUS (*HandleProtocol)(EFI_HANDLE, const EFI_GUID*, void**);
  void* Reserved;
  EFI_STATUS (*RegisterProtocolNotify)(const EFI_GUID*, EFI_EVENT, void**);
  EFI_STATUS (*LocateHandle)(EFI_LOCATE_SEARCH_TYPE, const EFI_GUID*, void*, UINTN*, EFI_HANDLE*);
  EFI_STATUS (*LocateDevicePath)(const EFI_GUID*, EFI_DEVICE_PATH_PROTOCOL**, EFI_HANDLE*);
  EFI_STATUS (*InstallConfigurationTable)(const EFI_GUID*, void*);
  // Images
  EFI_STATUS (*LoadImage)(BOOLEAN, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL*, void*, UINTN, EFI_HANDLE*);
  EFI_STATUS (*StartImage)(EFI_HANDLE, UINTN*, CHAR16**);
  EFI_STATUS (*Exit)(EFI_HANDLE, EFI_STATUS, UINTN, CHAR16*);
  EFI_STATUS (*UnloadImage)(EFI_HANDLE);
  // Takes the image handle and the map key from GetMemoryMap. A stale key makes it fail, and the
  // map must then be fetched again before retrying. After success, boot services may no longer be
  // called.
  EFI_STATUS (*ExitBootServices)(EFI_HANDLE, UINTN);
  // Miscellaneous
  EFI_STATUS (*GetNextMonotonicCount)(UINT64*);
  // Unlike SetTimer, this counts microseconds.
  EFI_STATUS (*Stall)(UINTN);
  EFI_STATUS (*SetWatchdogTimer)(UINTN, UINT64, UINTN, CHAR16*);
  // Driver support
  EFI_STATUS (*ConnectController)(EFI_HANDLE, EFI_HANDLE*, EFI_DEVICE_PATH_PROTOCOL*, BOOLEAN);
  EFI_STATUS (*DisconnectController)(EFI_HANDLE, EFI_HANDLE, EFI_HANDLE);
  // Open and close protocol
  EFI_STATUS (*OpenProtocol)(EFI_HANDLE, const EFI_GUID*, void**, EFI_HANDLE, EFI_HANDLE, UINT32);
  EFI_STATUS (*CloseProtocol)(EFI_HANDLE, const EFI_GUID*, EFI_HANDLE, EFI_HANDLE);
  EFI_STATUS (*OpenProtocolInformation)(EFI_HANDLE, const EFI_GUID*, void**, UINTN*);
  // Library
  EFI_STATUS (*ProtocolsPerHandle)(EFI_HANDLE, EFI_GUID***, UINTN*);
  // The handle array is allocated by the firmware, and the caller releases it with FreePool.
  EFI_STATUS (*LocateHandleBuffer)(EFI_LOCATE_SEARCH_TYPE, const EFI_GUID*, void*, UINTN*, EFI_HANDLE**);
  EFI_STATUS (*LocateProtocol)(const EFI_GUID*, void*, void**);
  // The variable arguments are pairs of GUID pointer and interface pointer, ended by a null GUID
  // pointer.
  EFI_STATUS (*InstallMultipleProtocolInterfaces)(EFI_HANDLE*, ...);
  EFI_STATUS (*UninstallMultipleProtocolInterfaces)(EFI_HANDLE, ...);
  // CRC and memory
  EFI_STATUS (*CalculateCrc32)(const void*, UINTN, UINT32*);
  void (*CopyMem)(void*, const void*, UINTN);
  void (*SetMem)(void*, UINTN, UINT8);
  EFI_STATUS (*CreateEventEx)(UINT32, EFI_TPL, EFI_EVENT_NOTIFY, const void*, const EFI_GUID*, EFI_EVENT*);
};
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePages) == 0x20);
static_assert(offsetof(EFI_BOOT_SERVICES, ExitBootServices) == 0x80);
// With the 24-byte header and 4-byte pointers, this is slot 37 counted from 0: 0x18 + 37 * 4 =
// 0xac. A missing or extra member earlier in the table breaks the sum.
static_assert(offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 0xac);

struct EFI_TIME {
  UINT16 Year;
  UINT8 Month, Day, Hour, Minute, Second, Pad1;
  UINT32 Nanosecond;
  int16_t TimeZone;
  UINT8 Daylight, Pad2;
};

struct EFI_RUNTIME_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_STATUS (*GetTime)(EFI_TIME*, void*);
  EFI_STATUS (*SetTime)(EFI_TIME*);
  EFI_STATUS (*GetWakeupTime)(BOOLEAN*, BOOLEAN*, EFI_TIME*);
  EFI_STATUS (*SetWakeupTime)(BOOLEAN, EFI_TIME*);
  // The arguments are map size, descriptor size, descriptor version and map. It is called after
  // ExitBootServices, with VirtualStart filled in for each runtime region.
  EFI_STATUS (*SetVirtualAddressMap)(UINTN, UINTN, UINT32, EFI_MEMORY_DESCRIPTOR*);
  EFI_STATUS (*ConvertPointer)(UINTN, void**);
  EFI_STATUS (*GetVariable)(const CHAR16*, const EFI_GUID*, UINT32*, UINTN*, void*);
  EFI_STATUS (*GetNextVariableName)(UINTN*, CHAR16*, EFI_GUID*);
  EFI_STATUS (*SetVariable)(const CHAR16*, const EFI_GUID*, UINT32, UINTN, const void*);
  EFI_STATUS (*GetNextHighMonotonicCount)(UINT32*);
  void (*ResetSystem)(EFI_RESET_TYPE, EFI_STATUS, UINTN, const void*);
  EFI_STATUS (*UpdateCapsule)(void**, UINTN, EFI_PHYSICAL_ADDRESS);
  EFI_STATUS (*QueryCapsuleCapabilities)(void**, UINTN, UINT64*, EFI_RESET_TYPE*);
  EFI_STATUS (*QueryVariableInfo)(UINT32, UINT64*, UINT64*, UINT64*);
};

// To find a table, walk NumberOfTableEntries entries and match VendorGuid with guid_equal;
// VendorTable's format depends on that GUID.
struct EFI_CONFIGURATION_TABLE {
  EFI_GUID VendorGuid;
  void* VendorTable;
};
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 20);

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
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE* ConfigurationTable;
};
// The header ends at 0x18, and nine 4-byte members precede BootServices, giving 0x18 + 36 = 0x3c.
static_assert(offsetof(EFI_SYSTEM_TABLE, BootServices) == 0x3c);

struct EFI_LOADED_IMAGE_PROTOCOL {
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE* SystemTable;
  EFI_HANDLE DeviceHandle;
  EFI_DEVICE_PATH_PROTOCOL* FilePath;
  void* Reserved;
  // A length in bytes, so UTF-16 options hold half as many characters.
  UINT32 LoadOptionsSize;
  void* LoadOptions;
  void* ImageBase;
  UINT64 ImageSize;
  EFI_MEMORY_TYPE ImageCodeType;
  EFI_MEMORY_TYPE ImageDataType;
  EFI_STATUS (*Unload)(EFI_HANDLE);
};
// ImageBase ends at 0x24, and 4 bytes of padding bring the 64-bit ImageSize to 0x28.
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageBase) == 0x20 &&
              offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageSize) == 0x28);

}  // namespace efi
