// Files named on the command line ("dtb=", "initrd="): every occurrence of
// the option in the raw UTF-16 load options names one file, either as a
// device-path text leading to a volume and a file on it, or as a plain path
// on the volume the image was loaded from. The files are joined, in the
// order named, in one buffer of pages.
#include "runtime/string.h"

#include "uefi/files.h"

#include "uefi/efi/simple_file_system.h"
#include "uefi/stub.h"

efi::EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL* text_to_path_cache = nullptr;

namespace {

constexpr uint32_t kInfoBufferSize = 0x250;
constexpr uint32_t kNameUnits = (kInfoBufferSize - offsetof(efi::EFI_FILE_INFO, FileName)) / sizeof(efi::CHAR16);
constexpr uint32_t kMaxNameUnits = kNameUnits - 1;  // one unit stays for the NUL
constexpr uint32_t kMaxNodePathBytes = 0x200;
// Page rounding of a larger total would wrap to 0 in 32 bits.
constexpr uint32_t kMaxTotal = 0xfffff000u;

static_assert(kNameUnits == 256);

struct file_info_buffer {
  alignas(8) uint8_t bytes[kInfoBufferSize];
  efi::EFI_FILE_INFO* info() { return reinterpret_cast<efi::EFI_FILE_INFO*>(bytes); }
  efi::CHAR16* name() { return info()->FileName; }
};

uint32_t pages_of(uint32_t bytes) { return bytes == 0 ? 0 : (((bytes - 1) | 0xfff) + 1) >> 12; }

efi::CHAR16 unit_at(const efi::CHAR16* text, uint32_t index) {
  efi::CHAR16 unit;
  memcpy(&unit, reinterpret_cast<const uint8_t*>(text) + index * sizeof(unit), sizeof(unit));
  return unit;
}

bool is_path_separator(efi::CHAR16 unit) { return unit == u'\\' || unit == u'/'; }
bool ends_name(efi::CHAR16 unit) { return unit == 0 || unit == u' ' || unit == u'\n'; }

// Finds the next occurrence of the option and copies the name after it;
// advances the options past what the name consumed. False when none is left.
bool take_next_name(const efi::CHAR16** position, uint32_t* remaining, const efi::CHAR16* option,
                    uint32_t option_bytes, efi::CHAR16* name) {
  const uint32_t option_units = option_bytes / sizeof(efi::CHAR16);
  const efi::CHAR16* options = *position;
  uint32_t i = 0;
  // At least one unit must follow the option.
  while (i + option_units < *remaining && memcmp(options + i, option, option_bytes) != 0) ++i;
  if (i + option_units >= *remaining) return false;

  uint32_t j = i + option_units;
  while (j < *remaining && is_path_separator(unit_at(options, j))) ++j;
  uint32_t copied = 0;
  while (copied < kMaxNameUnits && j < *remaining) {
    const efi::CHAR16 unit = unit_at(options, j++);
    if (ends_name(unit)) break;
    name[copied++] = unit;
  }
  name[copied] = 0;
  *position = options + j;
  *remaining -= j;
  return true;
}

// The route through a device-path text. EFI_UNSUPPORTED or EFI_NOT_FOUND
// send the caller to the image's own volume (keeping whatever name this
// route left); any other failure is final.
efi::EFI_STATUS open_volume_by_device_path(efi::CHAR16* name, efi::EFI_FILE_PROTOCOL** root) {
  efi::EFI_BOOT_SERVICES* bs = system_table->BootServices;
  if (text_to_path_cache == nullptr) {
    void* interface = nullptr;
    if (bs->LocateProtocol(&efi::EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, nullptr, &interface) != efi::EFI_SUCCESS ||
        interface == nullptr)
      return efi::EFI_UNSUPPORTED;
    text_to_path_cache = static_cast<efi::EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL*>(interface);
  }

  efi::EFI_DEVICE_PATH_PROTOCOL* const converted = text_to_path_cache->ConvertTextToDevicePath(name);
  if (converted == nullptr) return efi::EFI_NOT_FOUND;

  efi::EFI_STATUS status;
  efi::EFI_DEVICE_PATH_PROTOCOL* rest = converted;
  efi::EFI_HANDLE handle = nullptr;
  void* interface = nullptr;
  if (bs->LocateDevicePath(&efi::EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &rest, &handle) != efi::EFI_SUCCESS ||
      bs->HandleProtocol(handle, &efi::EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &interface) != efi::EFI_SUCCESS) {
    status = efi::EFI_NOT_FOUND;
  } else if (rest->Type != efi::MEDIA_DEVICE_PATH || rest->SubType != efi::MEDIA_FILEPATH_DP) {
    stub_log(STUB_LOG_WARN "WARNING: Unexpected device path node type: (%x, %x)\n", rest->Type, rest->SubType);
    status = efi::EFI_LOAD_ERROR;
  } else {
    // The node's path need not end in a NUL: keep the last unit for one.
    const uint32_t length = efi::device_path_node_length(rest);
    uint32_t bytes = length > sizeof(*rest) ? length - sizeof(*rest) : 0;
    if (bytes > kMaxNodePathBytes) bytes = kMaxNodePathBytes;
    if (bytes > kMaxNameUnits * sizeof(efi::CHAR16)) bytes = kMaxNameUnits * sizeof(efi::CHAR16);
    memset(name, 0, kNameUnits * sizeof(efi::CHAR16));
    memcpy(name, rest + 1, bytes);

    auto* fs = static_cast<efi::EFI_SIMPLE_FILE_SYSTEM_PROTOCOL*>(interface);
    status = fs->OpenVolume(fs, root);
    if (status != efi::EFI_SUCCESS) stub_log(STUB_LOG_ERR "ERROR: Failed to open volume\n");
  }
  // Nothing reads the converted path once the volume is found.
  bs->FreePool(converted);
  return status;
}

efi::EFI_STATUS open_image_volume(efi::EFI_LOADED_IMAGE_PROTOCOL* image, efi::EFI_FILE_PROTOCOL** root) {
  void* interface = nullptr;
  efi::EFI_STATUS status = system_table->BootServices->HandleProtocol(
      image->DeviceHandle, &efi::EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &interface);
  if (status != efi::EFI_SUCCESS) {
    stub_log(STUB_LOG_ERR "ERROR: Failed to handle fs_proto\n");
    return status;
  }
  auto* fs = static_cast<efi::EFI_SIMPLE_FILE_SYSTEM_PROTOCOL*>(interface);
  status = fs->OpenVolume(fs, root);
  if (status != efi::EFI_SUCCESS) stub_log(STUB_LOG_ERR "ERROR: Failed to open volume\n");
  return status;
}

struct file_buffer {
  uint32_t address = 0;    // may be 0: firmware can hand out page 0
  uint32_t allocated = 0;  // bytes the pages were allocated for; 0: no buffer yet
  uint32_t total = 0;      // bytes loaded so far
};

efi::EFI_STATUS grow(file_buffer* buffer, uint32_t new_total, uint32_t soft_limit, uint32_t hard_limit) {
  if (pages_of(new_total) <= pages_of(buffer->total)) return efi::EFI_SUCCESS;
  uint32_t address = 0;
  efi::EFI_STATUS status;
  if (soft_limit < hard_limit) {
    status = alloc_pages_below(new_total, &address, soft_limit);
    if (status == efi::EFI_OUT_OF_RESOURCES) status = alloc_pages_below(new_total, &address, hard_limit);
  } else {
    status = alloc_pages_below(new_total, &address, hard_limit);
  }
  if (status != efi::EFI_SUCCESS) return status;
  if (buffer->allocated != 0) {
    memcpy(reinterpret_cast<void*>(address), reinterpret_cast<const void*>(buffer->address), buffer->total);
    free_pages_of(buffer->allocated, buffer->address);
  }
  buffer->address = address;
  buffer->allocated = new_total;
  return efi::EFI_SUCCESS;
}

efi::EFI_STATUS read_whole(efi::EFI_FILE_PROTOCOL* file, uint8_t* to, uint32_t size) {
  uint32_t done = 0;
  while (done < size) {
    efi::UINTN count = size - done;
    const efi::EFI_STATUS status = file->Read(file, &count, to + done);
    if (status != efi::EFI_SUCCESS) return status;
    // No progress (the file is shorter than its information said), or more
    // than asked: either way the size cannot be trusted.
    if (count == 0 || count > size - done) return efi::EFI_LOAD_ERROR;
    done += count;
  }
  return efi::EFI_SUCCESS;
}

// Opens, sizes and appends one file; closes what it opened.
efi::EFI_STATUS append_file(efi::EFI_FILE_PROTOCOL* root, file_info_buffer* info, file_buffer* buffer,
                            uint32_t soft_limit, uint32_t hard_limit) {
  efi::CHAR16* name = info->name();
  for (uint32_t k = 0; name[k] != 0; ++k)
    if (name[k] == u'/') name[k] = u'\\';

  efi::EFI_FILE_PROTOCOL* file = nullptr;
  efi::EFI_STATUS status = root->Open(root, &file, name, efi::EFI_FILE_MODE_READ, 0);
  if (status != efi::EFI_SUCCESS) {
    stub_log(STUB_LOG_ERR "ERROR: Failed to open file: %ls\n", reinterpret_cast<const wchar_t*>(name));
    return status;
  }

  efi::UINTN info_size = kInfoBufferSize;
  status = file->GetInfo(file, &efi::EFI_FILE_INFO_ID, &info_size, info->bytes);
  if (status != efi::EFI_SUCCESS) {
    stub_log(STUB_LOG_ERR "ERROR: Failed to get file info\n");
    file->Close(file);
    return status;
  }
  // Sizes are 32-bit here: a file or a total that does not fit is refused
  // rather than read into a buffer sized from a wrapped value.
  const uint64_t file_size = info->info()->FileSize;
  if (file_size > kMaxTotal - buffer->total) {
    stub_log(STUB_LOG_ERR "ERROR: File too large: %llu bytes\n", static_cast<unsigned long long>(file_size));
    file->Close(file);
    return efi::EFI_BAD_BUFFER_SIZE;
  }
  const uint32_t size = static_cast<uint32_t>(file_size);
  const uint32_t new_total = buffer->total + size;

  status = grow(buffer, new_total, soft_limit, hard_limit);
  if (status != efi::EFI_SUCCESS) {
    stub_log(STUB_LOG_ERR "ERROR: Failed to allocate memory for files\n");
    file->Close(file);
    return status;
  }
  status = read_whole(file, reinterpret_cast<uint8_t*>(buffer->address) + buffer->total, size);
  if (status != efi::EFI_SUCCESS) {
    stub_log(STUB_LOG_ERR "ERROR: Failed to read file\n");
    file->Close(file);
    return status;
  }
  file->Close(file);
  buffer->total = new_total;
  return efi::EFI_SUCCESS;
}

}  // namespace

efi::EFI_STATUS load_files_from_option(efi::EFI_LOADED_IMAGE_PROTOCOL* image, const efi::CHAR16* option,
                                       uint32_t option_bytes, uint32_t soft_limit, uint32_t hard_limit,
                                       uint32_t* out_address, uint32_t* out_size) {
  if (out_address == nullptr || out_size == nullptr) return efi::EFI_INVALID_PARAMETER;

  const efi::CHAR16* options = static_cast<const efi::CHAR16*>(image->LoadOptions);
  uint32_t options_size = image->LoadOptionsSize;
  adjust_load_options(&options, &options_size);
  uint32_t remaining = options != nullptr ? options_size / sizeof(efi::CHAR16) : 0;

  file_info_buffer info;
  file_buffer buffer;
  efi::EFI_STATUS status = efi::EFI_SUCCESS;
  while (take_next_name(&options, &remaining, option, option_bytes, info.name())) {
    efi::EFI_FILE_PROTOCOL* root = nullptr;
    status = open_volume_by_device_path(info.name(), &root);
    if (status == efi::EFI_NOT_FOUND || status == efi::EFI_UNSUPPORTED) status = open_image_volume(image, &root);
    if (status != efi::EFI_SUCCESS) break;
    status = append_file(root, &info, &buffer, soft_limit, hard_limit);
    root->Close(root);
    if (status != efi::EFI_SUCCESS) break;
  }
  if (status != efi::EFI_SUCCESS) {
    free_pages_of(buffer.allocated, buffer.address);
    return status;
  }

  *out_address = buffer.address;
  *out_size = buffer.total;
  return buffer.total == 0 ? efi::EFI_NOT_READY : efi::EFI_SUCCESS;
}
