/*
 * Stands in for the log, page allocator, measurement and file loader by noting their calls in the
 * globals of prep, while page requests still reach the fake firmware through system_table. The
 * PrepTest constructor puts those globals back to their defaults, so a test sets
 * measurement_result or load_files after the fixture exists.
 */
#include "doubles.h"

#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>

#include <cstring>

uint8_t opt_noinitrd;

namespace prep {

std::vector<std::string> messages;
std::vector<Measurement> measurements;
efi::EFI_STATUS measurement_result;
std::vector<FilesCall> files_calls;
std::function<efi::EFI_STATUS(uint32_t*, uint32_t*)> load_files;
std::vector<std::pair<uint32_t, uint32_t>> page_allocs, page_frees;

std::string all_messages() {
  std::string s;
  for (const auto& m : messages) s += m;
  return s;
}

bool logged(const std::string& text) {
  for (const auto& m : messages)
    if (m == text) return true;
  return false;
}

PrepTest::PrepTest() {
  fake::use(fw);
  messages.clear();
  measurements.clear();
  measurement_result = efi::EFI_SUCCESS;
  files_calls.clear();
  load_files = [](uint32_t*, uint32_t*) { return efi::EFI_NOT_READY; };
  page_allocs.clear();
  page_frees.clear();
  opt_noinitrd = 0;
}

// This body runs before the member fw is destroyed, so system_table is not left pointing at a dead
// firmware.
PrepTest::~PrepTest() { system_table = nullptr; }

}  // namespace prep

int32_t stub_log(const char* format, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, format);
  // Text beyond 255 characters is cut in the record, but n still gives the full length.
  int n = vsnprintf(buf, sizeof(buf), format, ap);
  va_end(ap);
  prep::messages.emplace_back(buf);
  return n;
}

void console_write_utf8(const char* text) { prep::messages.emplace_back(text); }

efi::EFI_STATUS alloc_pages_below(uint32_t size, uint32_t* out, uint32_t max) {
  // AllocateMaxAddress takes an inclusive limit, so max 0x1000000 becomes 0xffffff.
  efi::EFI_PHYSICAL_ADDRESS a = max - 1u;
  efi::EFI_STATUS s = system_table->BootServices->AllocatePages(efi::AllocateMaxAddress, efi::EfiLoaderData,
                                                                (size + 0xfffu) >> 12, &a);
  if (s == efi::EFI_SUCCESS) {
    *out = static_cast<uint32_t>(a);
    prep::page_allocs.emplace_back(size, *out);
  }
  return s;
}

void free_pages_of(uint32_t size, uint32_t address) {
  prep::page_frees.emplace_back(size, address);
  // A free of zero bytes is recorded but not passed on, since it covers no page.
  if (size != 0) system_table->BootServices->FreePages(address, (size + 0xfffu) >> 12);
}

efi::EFI_STATUS log_tagged_measurement(uint32_t data_address, uint32_t data_size, uint32_t index) {
  const auto* p = prep::ptr(data_address);
  // Copies the bytes now, so later writes to the range don't change what the test sees.
  prep::measurements.push_back({data_address, data_size, index, std::vector<uint8_t>(p, p + data_size)});
  return prep::measurement_result;
}

efi::EFI_STATUS load_files_from_option(efi::EFI_LOADED_IMAGE_PROTOCOL*, const efi::CHAR16* option,
                                       uint32_t option_bytes, uint32_t soft_limit, uint32_t hard_limit,
                                       uint32_t* out_address, uint32_t* out_size) {
  prep::files_calls.push_back({std::u16string(option, option_bytes / 2), option_bytes, soft_limit, hard_limit});
  return prep::load_files(out_address, out_size);
}
