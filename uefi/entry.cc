// The PE entry of the UEFI road and its fixed boot sequence. Only a failure
// comes back here: the last step hands over to the decompressor.
#include "uefi/cmdline.h"
#include "uefi/efi/graphics_output.h"
#include "uefi/efi/guids.h"
#include "uefi/memory.h"
#include "uefi/stub.h"

namespace {

constexpr uint32_t kInitrdSoftLimit = 0xffffffff;
constexpr uint32_t kInitrdWindowAlign = 0x400000;  // 4 MiB
constexpr uint32_t kInitrdWindowBytes = 0x20000000;  // 512 MiB

constexpr uint32_t kMemreserveBytes = 16;

// The initial RAM disk must lie within 512 MiB of the 4 MiB boundary at or
// below the kernel; near the top of the 32-bit space that bound is the top.
uint32_t initrd_hard_limit(uint32_t image_addr) {
  const uint32_t base = image_addr & ~(kInitrdWindowAlign - 1);
  if (base > 0xffffffffu - kInitrdWindowBytes) return 0xffffffffu;
  return base + kInitrdWindowBytes;
}

// Firmware that declares SetVirtualAddressMap unusable after the exit gets
// no virtual map; no table means every runtime service is there.
void apply_runtime_properties() {
  const void* table = find_config_table(efi::EFI_RT_PROPERTIES_TABLE_GUID);
  uint32_t supported = efi::EFI_RT_SUPPORTED_ALL;
  if (table)
    __builtin_memcpy(&supported,
                     static_cast<const uint8_t*>(table) + offsetof(efi::EFI_RT_PROPERTIES_TABLE, RuntimeServicesSupported),
                     sizeof supported);
  if (!(supported & efi::EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP)) opt_novamap = 1;
}

// An empty memory-reservation list for the kernel to fill later.
void install_memreserve_table() {
  efi::EFI_BOOT_SERVICES* bs = system_table->BootServices;
  void* record = nullptr;
  if (efi::is_error(bs->AllocatePool(efi::EfiLoaderData, kMemreserveBytes, &record))) {
    stub_log(STUB_LOG_ERR "ERROR: Failed to allocate memreserve entry!\n");
    return;
  }
  __builtin_memset(record, 0, kMemreserveBytes);
  if (efi::is_error(bs->InstallConfigurationTable(&efi::ORVEK_MEMRESERVE_CONFIG_GUID, record))) {
    stub_log(STUB_LOG_ERR "ERROR: Failed to install memreserve config table!\n");
    bs->FreePool(record);  // nothing refers to it
  }
}

efi::EFI_STATUS run_boot_sequence(efi::EFI_HANDLE image_handle, efi::EFI_LOADED_IMAGE_PROTOCOL* image,
                                  uint32_t image_addr, const char* cmdline) {
  efi::EFI_STATUS status = record_cpu_state_and_check_lpae();
  if (status != efi::EFI_SUCCESS) return status;

  // Graphics only when some handle carries the graphics output protocol.
  display_info_record* info = nullptr;
  efi::UINTN size = 0;
  if (system_table->BootServices->LocateHandle(efi::ByProtocol, &efi::EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr,
                                               &size, nullptr) == efi::EFI_BUFFER_TOO_SMALL) {
    info = uefi_stub_forwarder();
    if (info && efi::is_error(select_and_record_gop_mode(info, &efi::EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, size))) {
      drop_display_info_table(info);
      info = nullptr;
    }
  }

  save_tpm_event_log();
  fetch_initrd(image, kInitrdSoftLimit, initrd_hard_limit(image_addr), nullptr);
  install_random_seed_table();
  apply_runtime_properties();
  install_memreserve_table();

  status = hand_over_with_dtb(image_handle, image, image_addr, cmdline);
  drop_display_info_table(info);
  return status;
}

}  // namespace

display_info_record* uefi_stub_forwarder() { return new_display_info_table(); }

efi::EFI_STATUS uefi_app_start(efi::EFI_HANDLE image_handle, efi::EFI_SYSTEM_TABLE* st) {
  system_table = st;
  if (st->Hdr.Signature != efi::EFI_SYSTEM_TABLE_SIGNATURE) return efi::EFI_INVALID_PARAMETER;

  efi::EFI_LOADED_IMAGE_PROTOCOL* image = nullptr;
  efi::EFI_STATUS status = st->BootServices->HandleProtocol(image_handle, &efi::EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                                            reinterpret_cast<void**>(&image));
  if (efi::is_error(status)) {
    stub_log(STUB_LOG_ERR "ERROR: Failed to get loaded image protocol\n");
    return status;
  }

  char* cmdline = nullptr;
  status = fetch_and_parse_cmdline(image, &cmdline);
  if (efi::is_error(status)) return status;

  stub_log(STUB_LOG_INFO "Booting Orvek Kernel...\n");

  uint32_t image_addr = 0, image_size = 0, reserve_addr = 0, reserve_size = 0;
  status = place_kernel_image(&image_addr, &image_size, &reserve_addr, &reserve_size, image, image_handle);
  if (efi::is_error(status)) {
    stub_log(STUB_LOG_ERR "ERROR: Failed to relocate kernel\n");
    return status;
  }

  status = run_boot_sequence(image_handle, image, image_addr, cmdline);
  free_pages_of(image_size, image_addr);
  free_pages_of(reserve_size, reserve_addr);
  return status;
}
