// Initial RAM disk: from the firmware's LoadFile2 provider on our vendor
// media device path (measured into PCR 9), else from the "initrd=" files of
// the command line; left for the kernel as an initrd_record table.
#include "uefi/initrd.h"

#include "uefi/efi/load_file2.h"
#include "uefi/stub.h"

namespace {

// Vendor media node naming the provider, then the end node.
struct __attribute__((packed)) initrd_media_path {
  efi::EFI_DEVICE_PATH_PROTOCOL vendor;
  efi::EFI_GUID guid;
  efi::EFI_DEVICE_PATH_PROTOCOL end;
};
static_assert(sizeof(initrd_media_path) == 24);

constexpr initrd_media_path initrd_device_path = {
    {4, 3, {20, 0}},
    ORVEK_EFI_INITRD_MEDIA_GUID,
    {0x7f, 0xff, {4, 0}},
};

constexpr char16_t initrd_option[] = u"initrd=";
constexpr uint32_t initrd_option_bytes = sizeof(initrd_option) - sizeof(char16_t);  // 14, no NUL

constexpr uint32_t page_mask = 0xfff;

efi::EFI_STATUS fail(efi::EFI_STATUS status) {
  stub_log(STUB_LOG_ERR "ERROR: Failed to load initrd: 0x%lx\n", static_cast<unsigned long>(status));
  return status;
}

// Route A. EFI_NOT_FOUND means "no provider here, try the files"; any other
// failure has been reported already.
efi::EFI_STATUS load_from_provider(uint32_t hard_limit, uint32_t* base, uint32_t* size, uint32_t* pages_size) {
  efi::EFI_BOOT_SERVICES* bs = system_table->BootServices;
  auto* path = reinterpret_cast<efi::EFI_DEVICE_PATH_PROTOCOL*>(const_cast<initrd_media_path*>(&initrd_device_path));
  efi::EFI_HANDLE handle = nullptr;
  efi::EFI_STATUS status = bs->LocateDevicePath(&efi::EFI_LOAD_FILE2_PROTOCOL_GUID, &path, &handle);
  if (status != efi::EFI_SUCCESS) return status == efi::EFI_NOT_FOUND ? status : fail(status);

  efi::EFI_LOAD_FILE2_PROTOCOL* provider = nullptr;
  status = bs->HandleProtocol(handle, &efi::EFI_LOAD_FILE2_PROTOCOL_GUID, reinterpret_cast<void**>(&provider));
  if (status != efi::EFI_SUCCESS) return status == efi::EFI_NOT_FOUND ? status : fail(status);

  efi::UINTN probed = 0;
  status = provider->LoadFile(provider, path, 0, &probed, nullptr);
  if (status != efi::EFI_BUFFER_TOO_SMALL) return fail(efi::EFI_LOAD_ERROR);

  // The provider's size is not trusted: whole pages of it must fit below the
  // hard limit, or the page count would wrap into a small allocation.
  if (probed > (hard_limit & ~page_mask)) return fail(efi::EFI_OUT_OF_RESOURCES);

  status = alloc_pages_below(probed, base, hard_limit);
  if (status != efi::EFI_SUCCESS) return status == efi::EFI_NOT_FOUND ? status : fail(status);

  efi::UINTN loaded = probed;
  status = provider->LoadFile(provider, path, 0, &loaded, reinterpret_cast<void*>(*base));
  // A provider claiming more than it was given room for has overrun the pages.
  if (status != efi::EFI_SUCCESS || loaded > probed) {
    free_pages_of(probed, *base);
    return fail(efi::EFI_LOAD_ERROR);
  }

  stub_log(STUB_LOG_INFO "Loaded initrd from ORVEK_EFI_INITRD_MEDIA_GUID device path\n");
  if (loaded != 0 && log_tagged_measurement(*base, loaded, 0) == efi::EFI_SUCCESS)
    stub_log(STUB_LOG_INFO "Measured initrd data into PCR 9\n");
  *size = loaded;
  *pages_size = probed;
  return efi::EFI_SUCCESS;
}

}  // namespace

efi::EFI_STATUS fetch_initrd(efi::EFI_LOADED_IMAGE_PROTOCOL* image, uint32_t soft_limit, uint32_t hard_limit,
                             initrd_record** initrd_out) {
  if (opt_noinitrd) return efi::EFI_SUCCESS;

  uint32_t base = 0;
  uint32_t size = 0;
  uint32_t pages_size = 0;  // what the pages cover; the provider may deliver less
  efi::EFI_STATUS status = load_from_provider(hard_limit, &base, &size, &pages_size);
  if (status == efi::EFI_NOT_FOUND) {
    if (image == nullptr) return efi::EFI_SUCCESS;
    status = load_files_from_option(image, initrd_option, initrd_option_bytes, soft_limit, hard_limit, &base, &size);
    if (status == efi::EFI_NOT_READY || status == efi::EFI_UNSUPPORTED) return efi::EFI_SUCCESS;
    if (status != efi::EFI_SUCCESS) return fail(status);
    stub_log(STUB_LOG_INFO "Loaded initrd from command line option\n");
    pages_size = size;
  } else if (status != efi::EFI_SUCCESS) {
    return status;
  }

  efi::EFI_BOOT_SERVICES* bs = system_table->BootServices;
  initrd_record* record = nullptr;
  status = bs->AllocatePool(efi::EfiLoaderData, sizeof(initrd_record), reinterpret_cast<void**>(&record));
  if (status != efi::EFI_SUCCESS) {
    free_pages_of(pages_size, base);
    return fail(status);
  }
  record->base = base;
  record->size = size;
  status = bs->InstallConfigurationTable(&ORVEK_EFI_INITRD_MEDIA_GUID, record);
  if (status != efi::EFI_SUCCESS) {
    bs->FreePool(record);
    free_pages_of(pages_size, base);
    return fail(status);
  }
  if (initrd_out != nullptr) *initrd_out = record;
  return efi::EFI_SUCCESS;
}
