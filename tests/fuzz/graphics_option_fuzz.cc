// The value of video=efifb:... as any text.
#include <vector>

#include "fuzz_support.h"
#include "uefi/graphics_option.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The option's text ends at its NUL: a copy of exactly that much.
  const size_t n = strnlen(reinterpret_cast<const char*>(data), size);
  std::vector<char> text(data, data + n);
  text.push_back(0);
  graphics_request = {};
  parse_efifb_option(text.data());
  const graphics_request_record& r = graphics_request;
  if (r.kind > request_list || r.format < -1 || r.format > 1) __builtin_trap();
  return 0;
}
