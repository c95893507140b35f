// Protocol fakes for the file loader: FAT-like volumes with files, and a
// device-path-from-text protocol that understands "Vol(N)/path" (a vendor
// node naming volume N, then a file-path node) and turns any other text into
// a lone file-path node, as real firmware does with a plain path.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fake/firmware.h"
#include "uefi/efi/device_path.h"
#include "uefi/efi/simple_file_system.h"

namespace road {

struct Volume;

struct File {
  efi::EFI_FILE_PROTOCOL proto;  // first: the firmware sees only this
  Volume* volume;
  std::u16string name;
  uint64_t position = 0;
  bool closed = false;
};

struct FileData {
  std::vector<uint8_t> bytes;
  uint64_t reported_size = ~0ull;  // FileSize in the information; ~0: the real size
};

struct Volume {
  efi::EFI_SIMPLE_FILE_SYSTEM_PROTOCOL proto;  // first
  std::map<std::u16string, FileData> files;    // by name as given to Open
  std::vector<std::unique_ptr<File>> handles;
  std::vector<std::u16string> opened;  // names given to Open, in order
  uint32_t read_chunk = 0;             // most bytes one Read returns; 0: all asked
  bool read_gives_nothing = false;

  Volume();
  void add(const std::u16string& name, std::vector<uint8_t> bytes) { files[name].bytes = std::move(bytes); }
  int open_handles() const;
};

struct TextToPath {
  efi::EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL proto;  // first
  std::vector<uint8_t> raw_file_node;              // when set, the file node's path bytes as they stand
  TextToPath();
};

// Volumes on handles of the fake firmware, and LocateDevicePath over the
// "Vol(N)" nodes. Installing replaces the firmware's LocateDevicePath.
struct Disks {
  fake::Firmware& fw;
  Volume image_volume;  // on the loaded image's device handle
  std::map<uint32_t, std::unique_ptr<Volume>> volumes;
  std::map<uint32_t, efi::EFI_HANDLE> handles;
  TextToPath text_to_path;

  explicit Disks(fake::Firmware& firmware, bool with_text_to_path = true);
  Volume& volume(uint32_t n);  // creates volume N on a handle of its own
  int open_handles() const;
};

// A firmware with RAM at 0 that allocates lowest first: its first
// AllocatePages gets page 0, which is still a buffer. While it lives, page 0
// is mapped here and described in the memory map.
struct PageZeroFirst {
  explicit PageZeroFirst(fake::Firmware& fw);
  ~PageZeroFirst();
  bool mapped = false;
};

std::vector<uint8_t> bytes_of(const std::string& text);
std::vector<uint8_t> pattern(uint32_t size, uint8_t seed);
std::string utf8(const std::u16string& text);
// The console output as UTF-8 with the carriage returns taken out.
std::string console(const fake::Firmware& fw);

}  // namespace road
