// Stand-ins for the routines of other topics that the preparation steps
// call (console log, page allocator, measurement, file loader), so each test
// can see and steer them. Firmware services come from the fake firmware.
#pragma once

#include <stdint.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fake/firmware.h"
#include "uefi/stub.h"

namespace prep {

// Every stub_log and console_write_utf8 text, formatted, level prefix kept.
extern std::vector<std::string> messages;
std::string all_messages();
bool logged(const std::string& text);

struct Measurement {
  uint32_t address, size, index;
  std::vector<uint8_t> bytes;  // what was in the range when measured
};
extern std::vector<Measurement> measurements;
extern efi::EFI_STATUS measurement_result;

struct FilesCall {
  std::u16string option;
  uint32_t option_bytes, soft_limit, hard_limit;
};
extern std::vector<FilesCall> files_calls;
// Steers load_files_from_option; by default it finds no file (EFI_NOT_READY).
extern std::function<efi::EFI_STATUS(uint32_t* address, uint32_t* size)> load_files;

// Page allocations through the double (size in bytes, address) and frees.
extern std::vector<std::pair<uint32_t, uint32_t>> page_allocs, page_frees;

// A fresh firmware per test with the doubles reset.
class PrepTest : public ::testing::Test {
 public:
  PrepTest();
  ~PrepTest() override;
  fake::Firmware fw;
};

// Address of host memory as the 32-bit value the stub sees.
inline uint32_t addr(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }
template <typename T = uint8_t>
inline T* ptr(uint64_t a) {
  return reinterpret_cast<T*>(static_cast<uintptr_t>(a));
}

}  // namespace prep
