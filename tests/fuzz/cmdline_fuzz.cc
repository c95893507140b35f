// The command line from any load options: conversion to UTF-8 under the
// fake firmware, then the option parser; and the tokenizer, the list test
// and the number readers straight on the raw bytes as 8-bit text.
//
// Input: one byte of selector (capacity for the number readers), the rest
// the load options as they would lie in memory.
#include <string>
#include <vector>

#include "fake/firmware.h"
#include "fuzz_support.h"
#include "uefi/cmdline.h"
#include "uefi/graphics_option.h"
#include "uefi/stub.h"

namespace {

void reset_options() {
  opt_nokaslr = 1;
  opt_efi_spare = opt_noinitrd = opt_nochunk = opt_novamap = opt_disable_pci_dma = 0;
  stub_log_level = 7;
  graphics_request = {};
}

// A NUL-terminated copy of exactly the text's bytes.
std::vector<char> text_of(const uint8_t* data, size_t size) {
  std::vector<char> t(data, data + size);
  t.push_back(0);
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t selector = data[0];
  ++data, --size;

  {
    reset_options();
    fake::Firmware fw;
    fake::use(fw);
    fw.set_load_options_raw(data, static_cast<uint32_t>(size));
    char* line = nullptr;
    if (fetch_and_parse_cmdline(fw.loaded_image(), &line) == efi::EFI_SUCCESS) {
      const size_t n = strlen(line);
      if (n > kCmdlineMaxBytes) __builtin_trap();
      if (fw.pool_block(line) == nullptr || fw.pool_block(line)->size < n + 1) __builtin_trap();
      fw.bs()->FreePool(line);
    }
    if (opt_novamap > 1 || opt_nochunk > 1 || opt_disable_pci_dma > 1) __builtin_trap();
    // Nothing of the parser's is left behind.
    if (!fw.pool_blocks().empty()) __builtin_trap();
  }

  // The same bytes as 8-bit text, with bytes the conversion never makes.
  std::vector<char> text = text_of(data, size);
  {
    reset_options();
    fake::Firmware fw;
    fake::use(fw);
    parse_boot_options(text.data());
  }
  {
    std::vector<char> copy = text;
    char* p = skip_whitespace(copy.data());
    char* const end = copy.data() + strlen(copy.data());
    while (*p) {
      char* param;
      char* val;
      char* next = split_next_param(p, &param, &val);
      if (next <= p || next > end || param < copy.data() || param > end) __builtin_trap();
      if (val != nullptr) option_list_has(val, param);
      p = next;
    }
  }
  {
    // Capacity 0 stores into values[0] only; others fill values[1..capacity-1].
    const int32_t capacity = selector % 16;
    std::vector<int32_t> values(capacity == 0 ? 1 : capacity);
    std::vector<char> copy = text;
    char* stop = read_int_list(copy.data(), capacity, values.data());
    if (stop < copy.data() || stop > copy.data() + strlen(copy.data())) __builtin_trap();
    if (values[0] < 0 || (capacity > 0 && values[0] > capacity - 1)) __builtin_trap();
    char* end = nullptr;
    parse_size_with_suffix(copy.data(), &end);
  }
  return 0;
}
