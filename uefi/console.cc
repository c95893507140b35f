// The UEFI road's console log: levelled printf-style messages, converted
// from UTF-8 to UTF-16 for the firmware console. Nothing here allocates or
// keeps state, so messages still print after any memory failure.
#include <stdarg.h>

#include "runtime/print.h"
#include "uefi/stub.h"

namespace {

constexpr uint32_t kLogBufferBytes = 256;
constexpr uint32_t kChunkUnits = 128;
constexpr uint32_t kChunkFlushAt = 126;  // a character adds at most 2 units

// Level of a prefixed message, or -1 for text without a level.
int32_t message_level(const char* format) {
  if (format[0] == '\001' && format[1] >= '0' && format[1] <= '7') return format[1] - '0';
  return -1;
}

bool has_prefix(const char* format) {
  return format[0] == '\001' && ((format[1] >= '0' && format[1] <= '7') || format[1] == 'c');
}

uint32_t leading_ones(uint8_t b) {
  uint32_t n = 0;
  while (n < 8 && (b & (0x80u >> n))) ++n;
  return n;
}

// Decodes one valid UTF-8 sequence of `len` bytes at s; false for a missing
// or wrong continuation byte, a surrogate, a value above U+10FFFF or an
// overlong form.
bool decode_sequence(const uint8_t* s, uint32_t len, uint32_t* cp_out) {
  uint32_t cp = s[0] & (0x7fu >> len);
  for (uint32_t i = 1; i < len; ++i) {
    if ((s[i] & 0xc0) != 0x80) return false;  // also catches the NUL
    cp = (cp << 6) | (s[i] & 0x3f);
  }
  if (cp >= 0x110000 || (cp >= 0xd800 && cp <= 0xdfff)) return false;
  uint32_t shortest = 1 + (cp >= 0x80) + (cp >= 0x800) + (cp >= 0x10000);
  if (shortest != len) return false;
  *cp_out = cp;
  return true;
}

}  // namespace

efi::EFI_STATUS conout_write_utf16(const efi::CHAR16* text) {
  return system_table->ConOut->OutputString(system_table->ConOut, text);
}

void console_write_utf8(const char* text) {
  const uint8_t* s = reinterpret_cast<const uint8_t*>(text);
  efi::CHAR16 chunk[kChunkUnits];
  uint32_t held = 0;
  while (*s) {
    if (*s == '\n') chunk[held++] = u'\r';
    uint32_t ones = leading_ones(*s);
    uint32_t cp;
    if (ones >= 2 && ones <= 4 && decode_sequence(s, ones, &cp)) {
      if (cp < 0x10000) {
        chunk[held++] = static_cast<efi::CHAR16>(cp);
      } else {
        chunk[held++] = static_cast<efi::CHAR16>(0xd800 + ((cp - 0x10000) >> 10));
        chunk[held++] = static_cast<efi::CHAR16>(0xdc00 + (cp & 0x3ff));
      }
      s += ones;
    } else {
      // Plain ASCII, and anything that is not valid UTF-8, reads as Latin-1.
      chunk[held++] = *s++;
    }
    if (held >= kChunkFlushAt || *s == 0) {
      chunk[held] = 0;
      conout_write_utf16(chunk);
      held = 0;
    }
  }
}

int32_t stub_log(const char* format, ...) {
  const int32_t level = message_level(format);
  if (level >= stub_log_level) return 0;
  if (level >= 0) console_write_utf8("EFI stub: ");
  if (has_prefix(format)) format += 2;

  char buffer[kLogBufferBytes];
  va_list args;
  va_start(args, format);
  const int n = vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  console_write_utf8(buffer);
  if (n >= 0 && static_cast<uint32_t>(n) < kLogBufferBytes) return n;
  console_write_utf8("[Message truncated]\n");
  return -1;
}
