// vsnprintf. Output goes through a bounded sink that counts every byte of
// the complete text but stores only what fits, so the result is the full
// length whatever the buffer size.
#include "runtime/print.h"

#include <stdint.h>

namespace {

class Sink {
 public:
  Sink(char* buf, size_t size) : buf_(buf), size_(size) {}

  void put(char c) {
    if (len_ + 1 < size_) buf_[len_] = c;
    ++len_;
  }
  void repeat(char c, size_t n) {
    for (; n != 0; --n) put(c);
  }
  void finish() {
    if (size_ != 0) buf_[len_ < size_ ? len_ : size_ - 1] = '\0';
  }
  size_t length() const { return len_; }

 private:
  char* buf_;
  size_t size_;
  size_t len_ = 0;
};

enum Flags : unsigned {
  kLeft = 1u << 0,   // '-'
  kPlus = 1u << 1,   // '+'
  kSpace = 1u << 2,  // ' '
  kAlt = 1u << 3,    // '#'
  kZero = 1u << 4,   // '0'
};

enum class Length { kHH, kH, kInt, kL, kLL };

struct Spec {
  unsigned flags = 0;
  size_t width = 0;
  int precision = -1;  // -1: none given
};

// Width and precision digits saturate rather than wrap.
constexpr size_t kMaxField = 0x7fffffff;

size_t read_decimal(const char*& p) {
  size_t v = 0;
  while (*p >= '0' && *p <= '9') {
    v = v * 10 + static_cast<size_t>(*p++ - '0');
    if (v > kMaxField) v = kMaxField;
  }
  return v;
}

void pad_before(Sink& out, const Spec& spec, size_t body) {
  if (!(spec.flags & kLeft) && spec.width > body) out.repeat(' ', spec.width - body);
}
void pad_after(Sink& out, const Spec& spec, size_t body) {
  if ((spec.flags & kLeft) && spec.width > body) out.repeat(' ', spec.width - body);
}

void emit_bytes(Sink& out, const Spec& spec, const char* s, size_t n) {
  pad_before(out, spec, n);
  for (size_t i = 0; i < n; ++i) out.put(s[i]);
  pad_after(out, spec, n);
}

void emit_string(Sink& out, const Spec& spec, const char* s) {
  if (s == nullptr) {
    // As the C library does: a null string reads "(null)" unless the
    // precision is too short for it.
    s = (spec.precision >= 0 && spec.precision < 6) ? "" : "(null)";
  }
  size_t n = 0;
  const size_t limit = spec.precision < 0 ? SIZE_MAX : static_cast<size_t>(spec.precision);
  while (n < limit && s[n] != '\0') ++n;
  emit_bytes(out, spec, s, n);
}

void emit_integer(Sink& out, Spec spec, uint64_t magnitude, bool negative, unsigned base, bool upper,
                  bool is_signed, bool hex_prefix_always) {
  // Digits, least significant first. 22 covers a 64-bit value in octal.
  char digits[22];
  size_t n = 0;
  const char letter = upper ? 'A' : 'a';
  if (!(magnitude == 0 && spec.precision == 0)) {
    // Octal and hex by shifts; decimal by 64-bit division only while the
    // value needs more than 32 bits, since that goes through the helper.
    const unsigned shift = base == 8 ? 3 : 4;
    do {
      unsigned d;
      if (base != 10) {
        d = static_cast<unsigned>(magnitude & (base - 1));
        magnitude >>= shift;
      } else if (magnitude > UINT32_MAX) {
        d = static_cast<unsigned>(magnitude % 10);
        magnitude /= 10;
      } else {
        const uint32_t small = static_cast<uint32_t>(magnitude);
        d = small % 10;
        magnitude = small / 10;
      }
      digits[n++] = static_cast<char>(d < 10 ? '0' + d : letter + (d - 10));
    } while (magnitude != 0);
  }
  const bool is_zero = n == 0 || (n == 1 && digits[0] == '0');

  size_t precision = spec.precision < 0 ? 1 : static_cast<size_t>(spec.precision);
  // '#' with octal: the first digit is a 0, made by raising the precision.
  if ((spec.flags & kAlt) && base == 8 && (n == 0 || digits[n - 1] != '0') && precision <= n) precision = n + 1;

  char prefix[2];
  size_t prefix_len = 0;
  if (is_signed) {
    if (negative) {
      prefix[prefix_len++] = '-';
    } else if (spec.flags & kPlus) {
      prefix[prefix_len++] = '+';
    } else if (spec.flags & kSpace) {
      prefix[prefix_len++] = ' ';
    }
  } else if (base == 16 && (hex_prefix_always || ((spec.flags & kAlt) && !is_zero))) {
    prefix[prefix_len++] = '0';
    prefix[prefix_len++] = upper ? 'X' : 'x';
  }

  size_t zeros = precision > n ? precision - n : 0;
  size_t body = prefix_len + zeros + n;
  // '0' pads with zeros after the sign or prefix, unless a precision or
  // '-' was given.
  if ((spec.flags & kZero) && !(spec.flags & kLeft) && spec.precision < 0 && spec.width > body) {
    zeros += spec.width - body;
    body = spec.width;
  }

  pad_before(out, spec, body);
  for (size_t i = 0; i < prefix_len; ++i) out.put(prefix[i]);
  out.repeat('0', zeros);
  while (n != 0) out.put(digits[--n]);
  pad_after(out, spec, body);
}

// ---- UTF-16 in, UTF-8 out ----

constexpr uint32_t kReplacement = 0xfffd;

inline bool is_high_surrogate(uint32_t u) { return u >= 0xd800 && u <= 0xdbff; }
inline bool is_low_surrogate(uint32_t u) { return u >= 0xdc00 && u <= 0xdfff; }

// The next character of a UTF-16 text: its code point, the units it takes
// and the bytes of its UTF-8 form. Returns false where output stops: at a
// NUL, or, with a byte budget, when the character would not fit. The budget
// is checked before any unit is read, so a bounded text is never read past
// what its budget covers; a high surrogate needs room for a pair (4 bytes)
// before the unit after it is looked at.
bool next_wide(const char16_t* p, bool bounded, size_t budget, uint32_t& cp, unsigned& units, unsigned& bytes) {
  if (bounded && budget == 0) return false;
  const uint32_t u = p[0];
  if (u == 0) return false;
  units = 1;
  cp = u;
  if (u < 0x80) {
    bytes = 1;
  } else if (u < 0x800) {
    bytes = 2;
  } else if (is_high_surrogate(u)) {
    if (bounded && budget < 4) return false;
    const uint32_t next = p[1];
    if (is_low_surrogate(next)) {
      cp = 0x10000 + ((u - 0xd800) << 10) + (next - 0xdc00);
      units = 2;
      bytes = 4;
    } else {
      cp = kReplacement;
      bytes = 3;
    }
  } else {
    if (is_low_surrogate(u)) cp = kReplacement;
    bytes = 3;
  }
  return !bounded || bytes <= budget;
}

void put_utf8(Sink& out, uint32_t cp, unsigned bytes) {
  switch (bytes) {
    case 1:
      out.put(static_cast<char>(cp));
      break;
    case 2:
      out.put(static_cast<char>(0xc0 | (cp >> 6)));
      out.put(static_cast<char>(0x80 | (cp & 0x3f)));
      break;
    case 3:
      out.put(static_cast<char>(0xe0 | (cp >> 12)));
      out.put(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
      out.put(static_cast<char>(0x80 | (cp & 0x3f)));
      break;
    default:
      out.put(static_cast<char>(0xf0 | (cp >> 18)));
      out.put(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
      out.put(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
      out.put(static_cast<char>(0x80 | (cp & 0x3f)));
      break;
  }
}

// One pass measures (for the width), the second writes.
void emit_wide(Sink& out, const Spec& spec, const char16_t* s) {
  if (s == nullptr) {
    emit_string(out, spec, nullptr);
    return;
  }
  const bool bounded = spec.precision >= 0;
  const size_t limit = bounded ? static_cast<size_t>(spec.precision) : 0;
  uint32_t cp;
  unsigned units, bytes;

  size_t total = 0;
  for (const char16_t* p = s; next_wide(p, bounded, limit - total, cp, units, bytes); p += units) total += bytes;

  pad_before(out, spec, total);
  size_t written = 0;
  for (const char16_t* p = s; next_wide(p, bounded, limit - written, cp, units, bytes); p += units) {
    put_utf8(out, cp, bytes);
    written += bytes;
  }
  pad_after(out, spec, total);
}

}  // namespace

extern "C" {

int ORVEK_RT_NAME(vsnprintf)(char* buf, size_t size, const char* format, va_list args) {
  Sink out(buf, size);
  const char* p = format;
  while (*p != '\0') {
    if (*p != '%') {
      out.put(*p++);
      continue;
    }
    ++p;
    Spec spec;
    for (;; ++p) {
      if (*p == '-') {
        spec.flags |= kLeft;
      } else if (*p == '+') {
        spec.flags |= kPlus;
      } else if (*p == ' ') {
        spec.flags |= kSpace;
      } else if (*p == '#') {
        spec.flags |= kAlt;
      } else if (*p == '0') {
        spec.flags |= kZero;
      } else {
        break;
      }
    }
    if (*p == '*') {
      ++p;
      const int w = va_arg(args, int);
      if (w < 0) {
        spec.flags |= kLeft;
        spec.width = w == INT32_MIN ? kMaxField : static_cast<size_t>(-w);
      } else {
        spec.width = static_cast<size_t>(w);
      }
    } else {
      spec.width = read_decimal(p);
    }
    if (*p == '.') {
      ++p;
      if (*p == '*') {
        ++p;
        const int prec = va_arg(args, int);
        spec.precision = prec < 0 ? -1 : prec;
      } else {
        spec.precision = static_cast<int>(read_decimal(p));
      }
    }

    Length length = Length::kInt;
    if (*p == 'h') {
      ++p;
      length = Length::kH;
      if (*p == 'h') {
        ++p;
        length = Length::kHH;
      }
    } else if (*p == 'l') {
      ++p;
      length = Length::kL;
      if (*p == 'l') {
        ++p;
        length = Length::kLL;
      }
    }

    const char conv = *p;
    if (conv == '\0') break;
    ++p;
    switch (conv) {
      case '%':
        out.put('%');
        break;
      case 'c':
        if (length == Length::kL) {
          // As %ls of a one-character text: a lone surrogate is U+FFFD.
          const char16_t wide[2] = {static_cast<char16_t>(va_arg(args, unsigned int)), 0};
          Spec plain = spec;
          plain.precision = -1;
          emit_wide(out, plain, wide);
        } else {
          const char c = static_cast<char>(va_arg(args, int));
          emit_bytes(out, spec, &c, 1);
        }
        break;
      case 's':
        if (length == Length::kL) {
          emit_wide(out, spec, va_arg(args, const char16_t*));
        } else {
          emit_string(out, spec, va_arg(args, const char*));
        }
        break;
      case 'd':
      case 'i': {
        int64_t v;
        switch (length) {
          case Length::kHH: v = static_cast<signed char>(va_arg(args, int)); break;
          case Length::kH: v = static_cast<short>(va_arg(args, int)); break;
          case Length::kInt: v = va_arg(args, int); break;
          case Length::kL: v = va_arg(args, long); break;
          default: v = va_arg(args, long long); break;
        }
        const uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        emit_integer(out, spec, magnitude, v < 0, 10, false, true, false);
        break;
      }
      case 'o':
      case 'u':
      case 'x':
      case 'X': {
        uint64_t v;
        switch (length) {
          case Length::kHH: v = static_cast<unsigned char>(va_arg(args, unsigned int)); break;
          case Length::kH: v = static_cast<unsigned short>(va_arg(args, unsigned int)); break;
          case Length::kInt: v = va_arg(args, unsigned int); break;
          case Length::kL: v = va_arg(args, unsigned long); break;
          default: v = va_arg(args, unsigned long long); break;
        }
        const unsigned base = conv == 'o' ? 8 : conv == 'u' ? 10 : 16;
        emit_integer(out, spec, v, false, base, conv == 'X', false, false);
        break;
      }
      case 'p': {
        const void* ptr = va_arg(args, void*);
        if (ptr == nullptr) {
          // The C library's spelling, padded like a string.
          Spec plain = spec;
          plain.precision = -1;
          emit_string(out, plain, "(nil)");
        } else {
          emit_integer(out, spec, reinterpret_cast<uintptr_t>(ptr), false, 16, false, false, true);
        }
        break;
      }
      default:
        // An unknown conversion: what follows cannot be trusted to match
        // the arguments, so the output ends here.
        out.finish();
        return static_cast<int>(out.length());
    }
  }
  out.finish();
  return out.length() > kMaxField ? -1 : static_cast<int>(out.length());
}

int ORVEK_RT_NAME(snprintf)(char* buf, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = ORVEK_RT_NAME(vsnprintf)(buf, size, format, args);
  va_end(args);
  return n;
}

}  // extern "C"
