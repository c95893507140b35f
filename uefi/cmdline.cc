// The kernel command line on the UEFI road: the loaded image's UTF-16 load
// options, measured as they are, converted to UTF-8 of at most 1023 bytes,
// and parsed for the options that concern the stub.
#include "uefi/cmdline.h"

#include "runtime/char_class.h"
#include "runtime/number.h"
#include "runtime/print.h"
#include "uefi/graphics_option.h"
#include "uefi/stub.h"

uint8_t opt_nokaslr = 1;
uint8_t opt_efi_spare = 0;
uint8_t opt_noinitrd = 0;
uint8_t opt_nochunk = 0;
uint8_t opt_novamap = 0;
uint8_t opt_disable_pci_dma = 0;
int32_t stub_log_level = 7;

namespace {

constexpr uint32_t kCmdlineLimit = kCmdlineMaxBytes + 1;  // a length reaching this is cut

// Parsed when the load options give an empty line; empty in this build.
constexpr char kDefaultCmdline[] = "";

bool is_high_surrogate(uint16_t u) { return u >= 0xd800 && u <= 0xdbff; }
bool is_low_surrogate(uint16_t u) { return u >= 0xdc00 && u <= 0xdfff; }

bool starts_with(const char* s, const char* word) {
  return __builtin_strncmp(s, word, __builtin_strlen(word)) == 0;
}

// UTF-8 length of the line in the load options: up to a NUL or line feed,
// cut back to the last unquoted whitespace when it reaches the limit.
uint32_t cmdline_length(const uint16_t* units, uint32_t count) {
  uint32_t len = 0, kept = 0;
  bool quoted = false;
  for (uint32_t i = 0; i < count; ++i) {
    const uint16_t u = units[i];
    if (u == 0 || u == '\n') break;
    if (u < 0x80) {
      if (u == '"')
        quoted = !quoted;
      else if (!quoted && char_is_space(static_cast<char>(u)))
        kept = len;
      len += 1;
    } else if (u < 0x800) {
      len += 2;
    } else if (is_high_surrogate(u)) {
      if (i + 1 == count) {
        // A high surrogate ending the options is dropped.
      } else if (is_low_surrogate(units[i + 1])) {
        len += 4;
        ++i;
      } else {
        len += 3;  // printed as U+FFFD
      }
    } else {
      len += 3;
    }
    if (len >= kCmdlineLimit) {
      stub_log(STUB_LOG_ERR "ERROR: Command line is too long: truncated to %d bytes\n", static_cast<int>(kept));
      return kept;
    }
  }
  return len;
}

// Our %ls reads UTF-16, which the compiler's format check (wchar_t) does not know.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
void print_utf16(char* out, uint32_t len, const uint16_t* units) {
  snprintf(out, len + 1, "%.*ls", static_cast<int>(len), reinterpret_cast<const efi::CHAR16*>(units));
}
#pragma GCC diagnostic pop

}  // namespace

char* load_options_to_cmdline(efi::EFI_LOADED_IMAGE_PROTOCOL* image, int32_t* size_out) {
  const uint32_t options_size = image->LoadOptionsSize;
  const uint16_t* options = static_cast<const uint16_t*>(image->LoadOptions);

  // Options with a size but no buffer are taken as empty, and there is
  // nothing to measure at address 0.
  if (options_size != 0 && options)
    log_tagged_measurement(reinterpret_cast<uintptr_t>(options), options_size, 1);

  uint32_t len = 0;
  if (options && options_size / 2 != 0) len = cmdline_length(options, options_size / 2);

  char* line = nullptr;
  efi::EFI_STATUS status =
      system_table->BootServices->AllocatePool(efi::EfiLoaderData, len + 1, reinterpret_cast<void**>(&line));
  if (efi::is_error(status)) return nullptr;
  if (len == 0)
    line[0] = 0;  // no options to read from
  else
    print_utf16(line, len, options);
  *size_out = static_cast<int32_t>(len + 1);
  return line;
}

efi::EFI_STATUS fetch_and_parse_cmdline(efi::EFI_LOADED_IMAGE_PROTOCOL* image, char** cmdline_out) {
  int32_t size = 0;
  char* cmdline = load_options_to_cmdline(image, &size);
  if (!cmdline) {
    stub_log(STUB_LOG_ERR "ERROR: getting command line via LOADED_IMAGE_PROTOCOL\n");
    return efi::EFI_OUT_OF_RESOURCES;
  }
  efi::EFI_STATUS status = efi::EFI_SUCCESS;
  if (cmdline[0] == 0) status = parse_boot_options(kDefaultCmdline);
  if (!efi::is_error(status) && size > 0) status = parse_boot_options(cmdline);
  if (efi::is_error(status)) {
    stub_log(STUB_LOG_ERR "ERROR: Failed to parse options\n");
    system_table->BootServices->FreePool(cmdline);
    return status;
  }
  *cmdline_out = cmdline;
  return efi::EFI_SUCCESS;
}

efi::EFI_STATUS parse_boot_options(const char* cmdline) {
  if (!cmdline) return efi::EFI_SUCCESS;
  const uint32_t n = __builtin_strnlen(cmdline, kCmdlineMaxBytes);
  char* copy = nullptr;
  efi::EFI_STATUS status =
      system_table->BootServices->AllocatePool(efi::EfiLoaderData, n + 1, reinterpret_cast<void**>(&copy));
  if (efi::is_error(status)) return status;
  __builtin_memcpy(copy, cmdline, n);
  copy[n] = 0;

  char* p = skip_whitespace(copy);
  while (*p) {
    char* param;
    char* val;
    p = split_next_param(p, &param, &val);
    if (!val && __builtin_strcmp(param, "--") == 0) break;
    if (__builtin_strcmp(param, "nokaslr") == 0) {
      opt_nokaslr = 1;
    } else if (__builtin_strcmp(param, "quiet") == 0) {
      stub_log_level = 4;
    } else if (__builtin_strcmp(param, "noinitrd") == 0) {
      opt_noinitrd = 1;
    } else if (val && __builtin_strcmp(param, "efi") == 0) {
      opt_nochunk = static_cast<uint8_t>(option_list_has(val, "nochunk"));
      opt_novamap = static_cast<uint8_t>(opt_novamap | option_list_has(val, "novamap"));
      opt_efi_spare = 0;
      if (option_list_has(val, "disable_early_pci_dma")) opt_disable_pci_dma = 1;
      if (option_list_has(val, "no_disable_early_pci_dma")) opt_disable_pci_dma = 0;
      if (option_list_has(val, "debug")) stub_log_level = 10;
    } else if (val && __builtin_strcmp(param, "video") == 0 && starts_with(val, "efifb:")) {
      parse_efifb_option(val + 6);
    }
  }
  system_table->BootServices->FreePool(copy);
  return efi::EFI_SUCCESS;
}

char* split_next_param(char* args, char** param, char** val) {
  bool quoted = false;
  if (*args == '"') {
    ++args;
    quoted = true;
  }
  bool in_quote = quoted;
  char* split = nullptr;
  uint32_t i = 0;
  for (; args[i]; ++i) {
    if (!in_quote && char_is_space(args[i])) break;
    if (!split && i != 0 && args[i] == '=') split = args + i;
    if (args[i] == '"') in_quote = !in_quote;
  }
  *param = args;
  *val = nullptr;
  if (split) {
    *split = 0;
    *val = split + 1;
    if (**val == '"') {
      ++*val;
      if (args[i - 1] == '"') args[i - 1] = 0;
    }
  }
  if (quoted && i != 0 && args[i - 1] == '"') args[i - 1] = 0;
  char* next = args + i;
  if (*next) *next++ = 0;
  return skip_whitespace(next);
}

int option_list_has(const char* list, const char* word) {
  const uint32_t n = __builtin_strlen(word);
  while (*list) {
    if (__builtin_strncmp(list, word, n) == 0 && (list[n] == ',' || list[n] == 0)) return 1;
    while (*list && *list != ',') ++list;
    if (*list == ',') ++list;
  }
  return 0;
}

char* skip_whitespace(char* text) {
  while (char_is_space(*text)) ++text;
  return text;
}

void adjust_load_options(const efi::CHAR16**, uint32_t*) {}

int efi_spare_flag_is_clear() { return opt_efi_spare ^ 1; }

int read_int_item(char** cursor, int32_t* value) {
  char* s = *cursor;
  if (!s || !*s) return 0;
  bool negative = false;
  if (*s == '-') {
    negative = true;
    ++s;
  }
  char* end;
  uint32_t v = static_cast<uint32_t>(strtoull(s, &end, 0));
  if (end == s) {
    *cursor = s;
    return 0;
  }
  if (value) *value = static_cast<int32_t>(negative ? 0u - v : v);
  *cursor = end;
  if (*end == ',') {
    *cursor = end + 1;
    return 2;
  }
  return *end == '-' ? 3 : 1;
}

char* read_int_list(char* text, int32_t capacity, int32_t* values) {
  // Counted 64 bits wide: one range alone may add 2^32 - 1 values.
  int64_t index = 1;
  char* p = text;
  for (;;) {
    int32_t* slot = capacity == 0 ? &values[0] : (index < capacity ? &values[index] : nullptr);
    if (!slot) break;
    const int64_t first = index;
    int r = read_int_item(&p, slot);
    if (r == 0) break;
    if (r == 3) {
      const int64_t a = *slot;
      ++p;  // past the '-'
      const int64_t b = static_cast<int32_t>(strtol(p, nullptr, 0));
      if (b < a) break;
      if (capacity == 0) {
        index += b - a;  // the values would only pass through values[0]
      } else {
        // Stored as far as the slots reach; the count stops there as well,
        // after which the next round ends the reading.
        const int64_t room = capacity - first;
        const int64_t n = b - a < room ? b - a : room;
        for (int64_t k = 0; k < n; ++k) values[first + k] = static_cast<int32_t>(a + k);
        index = first + n;
      }
      continue;
    }
    ++index;
    if (r == 1) break;
  }
  values[0] = index - 1 > INT32_MAX ? INT32_MAX : static_cast<int32_t>(index - 1);
  return p;
}

uint64_t parse_size_with_suffix(const char* text, char** end) {
  char* p;
  uint64_t v = strtoull(text, &p, 0);
  uint32_t shift = 0;
  switch (*p) {
    case 'K': case 'k': shift = 10; break;
    case 'M': case 'm': shift = 20; break;
    case 'G': case 'g': shift = 30; break;
    case 'T': case 't': shift = 40; break;
    case 'P': case 'p': shift = 50; break;
    case 'E': case 'e': shift = 60; break;
    default: break;
  }
  if (shift) {
    v <<= shift;
    ++p;
  }
  if (end) *end = p;
  return v;
}
