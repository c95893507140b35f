#include "fake_volume.h"

#include <string.h>
#include <sys/mman.h>

#include "uefi/files.h"

namespace road {
namespace {

constexpr uint8_t kVendorType = 1, kVendorSubType = 4;  // hardware vendor node
// Set by the Disks constructor, the latest one winning. The device path functions get no argument
// that leads back to a Disks, so they look here.
Disks* active = nullptr;

// The cast holds only while proto stays the first member of File.
File* file_of(efi::EFI_FILE_PROTOCOL* p) { return reinterpret_cast<File*>(p); }

efi::EFI_STATUS Open(efi::EFI_FILE_PROTOCOL* self, efi::EFI_FILE_PROTOCOL** out, const efi::CHAR16* name,
                     uint64_t mode, uint64_t attributes) {
  File* dir = file_of(self);
  std::u16string n(name);
  return fake::current().serve("File.Open", {mode, attributes}, [&](fake::Call& call) {
    call.text = utf8(n);
    Volume* v = dir->volume;
    // Recorded before the checks below, so a name that is refused or not found is listed too.
    v->opened.push_back(n);
    if (dir->closed || mode != efi::EFI_FILE_MODE_READ) return efi::EFI_INVALID_PARAMETER;
    if (!v->files.count(n)) return efi::EFI_NOT_FOUND;
    // Copying the directory's File brings along the function pointers and the volume. The name,
    // position and closed flag belong to the new handle and are set afresh.
    auto f = std::make_unique<File>(*dir);
    f->name = n;
    f->position = 0;
    f->closed = false;
    *out = &f->proto;
    v->handles.push_back(std::move(f));
    return efi::EFI_SUCCESS;
  });
}

efi::EFI_STATUS Close(efi::EFI_FILE_PROTOCOL* self) {
  return fake::current().serve("File.Close", {}, [&](fake::Call&) {
    if (file_of(self)->closed) return efi::EFI_INVALID_PARAMETER;
    // Close only marks the File. The object stays in the volume's list, so a second Close still
    // finds it and is refused.
    file_of(self)->closed = true;
    return efi::EFI_SUCCESS;
  });
}

efi::EFI_STATUS Read(efi::EFI_FILE_PROTOCOL* self, efi::UINTN* size, void* buffer) {
  File* f = file_of(self);
  return fake::current().serve("File.Read", {*size}, [&](fake::Call&) {
    const FileData& d = f->volume->files.at(f->name);
    uint64_t left = f->position < d.bytes.size() ? d.bytes.size() - f->position : 0;
    uint64_t n = *size < left ? *size : left;
    if (f->volume->read_chunk && n > f->volume->read_chunk) n = f->volume->read_chunk;
    if (f->volume->read_gives_nothing) n = 0;
    // An empty file has no bytes to copy from (its information may still
    // claim some): memcpy is not for a null source, even for 0 bytes.
    if (n != 0) memcpy(buffer, d.bytes.data() + f->position, n);
    f->position += n;
    *size = static_cast<efi::UINTN>(n);
    return efi::EFI_SUCCESS;
  });
}

efi::EFI_STATUS GetInfo(efi::EFI_FILE_PROTOCOL* self, const efi::EFI_GUID* type, efi::UINTN* size, void* buffer) {
  File* f = file_of(self);
  return fake::current().serve("File.GetInfo", {*size}, [&](fake::Call&) {
    if (!efi::guid_equal(*type, efi::EFI_FILE_INFO_ID)) return efi::EFI_UNSUPPORTED;
    const FileData& d = f->volume->files.at(f->name);
    // The name counts with its NUL in 2-byte units: "a" needs 4 bytes after the fixed fields.
    const uint32_t need = offsetof(efi::EFI_FILE_INFO, FileName) + 2 * (f->name.size() + 1);
    // The buffer is left alone and the needed size is handed back, so the caller can ask again
    // with enough room.
    if (*size < need) {
      *size = need;
      return efi::EFI_BUFFER_TOO_SMALL;
    }
    auto* info = static_cast<efi::EFI_FILE_INFO*>(buffer);
    memset(info, 0, need);
    info->Size = need;
    // A set reported_size lets the information disagree with the bytes Read can deliver.
    info->FileSize = d.reported_size != ~0ull ? d.reported_size : d.bytes.size();
    info->PhysicalSize = info->FileSize;
    memcpy(info->FileName, f->name.c_str(), 2 * (f->name.size() + 1));
    *size = need;
    return efi::EFI_SUCCESS;
  });
}

efi::EFI_STATUS OpenVolume(efi::EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* self, efi::EFI_FILE_PROTOCOL** root) {
  Volume* v = reinterpret_cast<Volume*>(self);
  return fake::current().serve("OpenVolume", {}, [&](fake::Call&) {
    // Each call makes a new root handle, which has to be closed like a file or open_handles counts
    // it.
    auto f = std::make_unique<File>();
    f->proto.Revision = 0x10000;
    f->proto.Open = Open;
    f->proto.Close = Close;
    f->proto.Read = Read;
    f->proto.GetInfo = GetInfo;
    f->volume = v;
    *root = &f->proto;
    v->handles.push_back(std::move(f));
    return efi::EFI_SUCCESS;
  });
}

// Builds Vol(N) + file-path node, or a lone file-path node, from the text.
efi::EFI_DEVICE_PATH_PROTOCOL* ConvertTextToDevicePath(const efi::CHAR16* text) {
  std::u16string t(text);
  std::vector<uint8_t> path;
  auto node = [&](uint8_t type, uint8_t sub, const void* data, uint32_t bytes) {
    const uint32_t length = 4 + bytes;
    // The length covers the 4-byte header and is stored low byte first: 512 bytes of data give
    // 0x204, stored as 04 02.
    path.insert(path.end(), {type, sub, static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)});
    const uint8_t* p = static_cast<const uint8_t*>(data);
    path.insert(path.end(), p, p + bytes);
  };
  std::u16string file = t;
  bool has_file = true;
  if (t.rfind(u"Vol(", 0) == 0) {
    const size_t close = t.find(u')');
    // In "Vol(12)/x" the closing bracket is at 6, so two characters from index 4 give "12".
    uint32_t n = std::stoul(utf8(t.substr(4, close - 4)));
    node(kVendorType, kVendorSubType, &n, sizeof(n));
    has_file = close + 1 < t.size();  // "Vol(N)" alone: the rest is the end node
    // Skips the bracket and the one separator after it, so "Vol(1)/\x" leaves "\x" with its own
    // backslash.
    if (has_file) file = t.substr(close + 2);
  }
  if (has_file && !active->text_to_path.raw_file_node.empty())
    node(efi::MEDIA_DEVICE_PATH, efi::MEDIA_FILEPATH_DP, active->text_to_path.raw_file_node.data(),
         active->text_to_path.raw_file_node.size());
  else if (has_file) node(efi::MEDIA_DEVICE_PATH, efi::MEDIA_FILEPATH_DP, file.c_str(), 2 * (file.size() + 1));
  node(efi::END_DEVICE_PATH_TYPE, efi::END_ENTIRE_DEVICE_PATH_SUBTYPE, nullptr, 0);
  void* out = nullptr;
  // The path comes from the firmware pool because the caller gives it back with FreePool.
  if (fake::current().bs()->AllocatePool(efi::EfiBootServicesData, path.size(), &out) != efi::EFI_SUCCESS)
    return nullptr;
  memcpy(out, path.data(), path.size());
  return static_cast<efi::EFI_DEVICE_PATH_PROTOCOL*>(out);
}

efi::EFI_STATUS LocateDevicePath(const efi::EFI_GUID* protocol, efi::EFI_DEVICE_PATH_PROTOCOL** path,
                                 efi::EFI_HANDLE* device) {
  return fake::current().serve("LocateDevicePath", {}, [&](fake::Call& call) {
    call.has_guid = true;
    call.guid = *protocol;
    efi::EFI_DEVICE_PATH_PROTOCOL* node = *path;
    // A path that starts with a file node names no device here, so a plain file name ends as not
    // found.
    if (node->Type != kVendorType || node->SubType != kVendorSubType) return efi::EFI_NOT_FOUND;
    uint32_t n;
    memcpy(&n, node + 1, sizeof(n));
    // Checked first because indexing the map with an unknown number would add an empty handle. On
    // success the path is moved past the vendor node, to the file or end node.
    if (!active->handles.count(n)) return efi::EFI_NOT_FOUND;
    *device = active->handles[n];
    *path = reinterpret_cast<efi::EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<uint8_t*>(node) +
                                                             efi::device_path_node_length(node));
    return efi::EFI_SUCCESS;
  });
}

}  // namespace

Volume::Volume() {
  memset(&proto, 0, sizeof(proto));
  proto.Revision = 0x10000;
  proto.OpenVolume = OpenVolume;
}

int Volume::open_handles() const {
  int n = 0;
  for (const auto& h : handles) n += !h->closed;
  return n;
}

TextToPath::TextToPath() {
  memset(&proto, 0, sizeof(proto));
  proto.ConvertTextToDevicePath = ConvertTextToDevicePath;
}

Disks::Disks(fake::Firmware& firmware, bool with_text_to_path) : fw(firmware) {
  active = this;
  // The loader keeps the protocol it once found. Without this reset, a pointer from an earlier
  // Disks would be used again.
  text_to_path_cache = nullptr;
  fw.install_protocol(fw.device_handle(), efi::EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &image_volume.proto);
  if (with_text_to_path)
    fw.install_protocol(fw.new_handle(), efi::EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, &text_to_path.proto);
  fw.bs()->LocateDevicePath = LocateDevicePath;
}

// Later calls with the same number return the same Volume. The map holds pointers, so the
// reference stays good when more volumes are added.
Volume& Disks::volume(uint32_t n) {
  auto& v = volumes[n];
  if (!v) {
    v = std::make_unique<Volume>();
    handles[n] = fw.new_handle();
    fw.install_protocol(handles[n], efi::EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &v->proto);
  }
  return *v;
}

int Disks::open_handles() const {
  int n = image_volume.open_handles();
  for (const auto& [k, v] : volumes) n += v->open_handles();
  return n;
}

std::vector<uint8_t> bytes_of(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

std::vector<uint8_t> pattern(uint32_t size, uint8_t seed) {
  std::vector<uint8_t> v(size);
  // The i * 7 part repeats every 256 bytes, and i >> 8 shifts each block by one so that swapped
  // blocks differ. With seed 1, byte 0 is 1, byte 1 is 8 and byte 256 is 2.
  for (uint32_t i = 0; i < size; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return v;
}

std::string utf8(const std::u16string& text) {
  std::string s;
  // Units outside ASCII become one '?' each, so the result is for messages and numbers, not for
  // getting the name back.
  for (char16_t c : text) s += c < 0x80 ? static_cast<char>(c) : '?';
  return s;
}

std::string console(const fake::Firmware& fw) {
  std::string s;
  for (char c : fw.conout_utf8())
    if (c != '\r') s += c;
  return s;
}

namespace {

decltype(efi::EFI_BOOT_SERVICES::AllocatePages) real_allocate_pages = nullptr;

efi::EFI_STATUS AllocatePageZeroFirst(efi::EFI_ALLOCATE_TYPE type, efi::EFI_MEMORY_TYPE memory_type, efi::UINTN pages,
                                      efi::EFI_PHYSICAL_ADDRESS* address) {
  if (fake::current().count("AllocatePages") == 0) {
    type = efi::AllocateAddress;
    *address = 0;
  }
  return real_allocate_pages(type, memory_type, pages, address);
}

}  // namespace

PageZeroFirst::PageZeroFirst(fake::Firmware& fw) {
  void* page0 = mmap(nullptr, 0x1000, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
  mapped = page0 == nullptr;
  if (!mapped) return;
  fw.add_region({efi::EfiConventionalMemory, 0, 1});
  real_allocate_pages = fw.bs()->AllocatePages;
  fw.bs()->AllocatePages = AllocatePageZeroFirst;
}

PageZeroFirst::~PageZeroFirst() {
  if (mapped) munmap(nullptr, 0x1000);
}

}  // namespace road
