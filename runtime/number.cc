#include "runtime/number.h"

#include <stdint.h>

#include "runtime/char_class.h"

namespace {

// Value of c as a digit, or 16 or more when it is none. Only the digit and
// hex-letter classes count, so no base reads letters beyond 'f'.
inline unsigned digit_value(char c) {
  const uint8_t cls = char_class(c);
  if (cls & kCharDigit) return static_cast<unsigned>(c - '0');
  if (cls & kCharHexLetter) return static_cast<unsigned>((c | 0x20) - 'a') + 10;
  return 36;
}

inline bool hex_prefix(const char* s) { return s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && char_is_hex_digit(s[2]); }

}  // namespace

extern "C" {

unsigned long long ORVEK_RT_NAME(strtoull)(const char* s, char** end, int base) {
  const char* p = s;
  if (base == 0) {
    if (hex_prefix(p)) {
      base = 16;
      p += 2;
    } else {
      base = p[0] == '0' ? 8 : 10;
    }
  } else if (base == 16 && hex_prefix(p)) {
    p += 2;
  }

  uint64_t value = 0;
  const char* digits = p;
  if (base >= 2 && base <= 36) {
    for (unsigned d; (d = digit_value(*p)) < static_cast<unsigned>(base); ++p) {
      value = value * static_cast<unsigned>(base) + d;
    }
  }
  if (end != nullptr) *end = const_cast<char*>(p == digits ? s : p);
  return value;
}

long ORVEK_RT_NAME(strtol)(const char* s, char** end, int base) {
  if (*s == '-') {
    const uint64_t v = ORVEK_RT_NAME(strtoull)(s + 1, end, base);
    return static_cast<long>(0u - static_cast<uint32_t>(v));
  }
  return static_cast<long>(static_cast<uint32_t>(ORVEK_RT_NAME(strtoull)(s, end, base)));
}

}  // extern "C"
