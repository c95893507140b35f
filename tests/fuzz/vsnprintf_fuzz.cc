// vsnprintf with any format: our routine never writes past the size it is
// given and always reports the full length; where the C standard defines
// the result, it must equal the host C library's.
//
// Input: one byte of buffer size, then the format up to a NUL, then the
// bytes the arguments are taken from.
#include <stdarg.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "fuzz_support.h"
#include "runtime/print.h"

#undef vsnprintf
extern "C" int vsnprintf(char*, size_t, const char*, va_list);

namespace {

constexpr int kWords = 24;       // argument words passed
constexpr int kMaxField = 4096;  // widths and precisions kept small enough to run fast

enum Kind { kInt, kField, kWide64, kText, kUtf16, kPointer };

struct Parsed {
  std::vector<Kind> args;  // in the order the format takes them
  bool comparable = true;  // every conversion is one the standard defines
  bool fast = true;        // no field is too wide to print quickly
};

// The conversions as the C standard reads them, with the words each takes.
Parsed parse(const char* f) {
  Parsed out;
  for (const char* p = f; *p;) {
    if (*p++ != '%') continue;
    bool alt = false, zero = false, any_flag = false;
    for (;; ++p) {
      if (*p == '#') alt = true;
      else if (*p == '0') zero = true;
      else if (*p == '-' || *p == '+' || *p == ' ') {}
      else break;
      any_flag = true;
    }
    bool any_field = false, precision = false;
    if (*p == '*') {
      out.args.push_back(kField), ++p, any_field = true;
    } else {
      long w = 0;
      while (*p >= '0' && *p <= '9') w = w > kMaxField ? w : w * 10 + (*p - '0'), ++p, any_field = true, out.fast &= w <= kMaxField;
    }
    if (*p == '.') {
      ++p, precision = true, any_field = true;
      if (*p == '*') {
        out.args.push_back(kField), ++p;
      } else {
        long w = 0;
        while (*p >= '0' && *p <= '9') w = w > kMaxField ? w : w * 10 + (*p - '0'), ++p, out.fast &= w <= kMaxField;
      }
    }
    int length = 0;  // -2 hh, -1 h, 1 l, 2 ll
    if (*p == 'h') length = -1, ++p, length -= (*p == 'h') ? (++p, 1) : 0;
    else if (*p == 'l') length = 1, ++p, length += (*p == 'l') ? (++p, 1) : 0;
    const char c = *p;
    if (c == 0) {
      out.comparable = false;
      break;
    }
    ++p;
    switch (c) {
      case 'd': case 'i': case 'o': case 'u': case 'x': case 'X':
        out.args.push_back(length == 2 ? kWide64 : kInt);
        if (alt && (c == 'd' || c == 'i' || c == 'u')) out.comparable = false;
        break;
      case 'c':
        out.args.push_back(kInt);
        if (length != 0 || alt || zero || precision) out.comparable = false;
        break;
      case 's':
        out.args.push_back(length == 1 ? kUtf16 : kText);
        if (length != 0 || alt || zero) out.comparable = false;
        break;
      case 'p':  // implementation-defined
        out.args.push_back(kPointer);
        out.comparable = false;
        break;
      case '%':
        if (any_flag || any_field || length != 0) out.comparable = false;
        break;
      default:  // ours ends the output here; nothing after it is read
        out.comparable = false;
        return out;
    }
  }
  return out;
}

int call(int (*f)(char*, size_t, const char*, va_list), char* buf, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = f(buf, size, format, args);
  va_end(args);
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t buffer_size = data[0] % 64;
  const char* begin = reinterpret_cast<const char*>(data + 1);
  const size_t format_len = strnlen(begin, size - 1);
  const std::string format(begin, format_len);
  const uint8_t* pool = data + 1 + format_len + (format_len < size - 1);
  const size_t pool_len = data + size - pool;

  Parsed parsed = parse(format.c_str());
  if (!parsed.fast) return 0;

  // Texts for %s and %ls: the pool, NUL-terminated, from offsets it names.
  std::string text(reinterpret_cast<const char*>(pool), pool_len);
  std::u16string wide(text.begin(), text.end());
  uint32_t words[kWords] = {};
  int w = 0;
  size_t next = 0;
  auto take = [&]() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | (next < pool_len ? pool[next++] : 0);
    return v;
  };
  for (Kind k : parsed.args) {
    if (w + 2 > kWords) return 0;
    const uint32_t v = take();
    switch (k) {
      case kInt: words[w++] = v; break;
      // A width or precision argument: kept within a range that prints fast.
      case kField: words[w++] = static_cast<uint32_t>(static_cast<int32_t>(v % (2 * kMaxField + 1)) - kMaxField); break;
      case kWide64: words[w++] = v, words[w++] = take(); break;
      case kText:
      case kUtf16:
        // A null text is undefined in C (both libraries print "(null)").
        if (v % 8 == 0) {
          words[w++] = 0;
          parsed.comparable = false;
        } else {
          words[w++] = k == kText ? fuzz::addr(text.c_str() + v % (text.size() + 1))
                                  : fuzz::addr(wide.c_str() + v % (wide.size() + 1));
        }
        break;
      case kPointer: words[w++] = v; break;
    }
  }

#define WORDS                                                                                               \
  words[0], words[1], words[2], words[3], words[4], words[5], words[6], words[7], words[8], words[9],       \
      words[10], words[11], words[12], words[13], words[14], words[15], words[16], words[17], words[18],    \
      words[19], words[20], words[21], words[22], words[23]
  fuzz::Placed ours(nullptr, buffer_size, 0);
  memset(ours.data(), 0x5a, buffer_size);
  const int n = call(orvek_vsnprintf, reinterpret_cast<char*>(ours.data()), buffer_size, format.c_str(), WORDS);
  // With room, the text is NUL-terminated within the size; the length counts it all.
  if (buffer_size != 0 && strnlen(reinterpret_cast<char*>(ours.data()), buffer_size) == buffer_size) __builtin_trap();
  if (n < 0) __builtin_trap();

  if (parsed.comparable) {
    std::vector<char> host(buffer_size + 1, 0x5a);
    const int m = call(vsnprintf, host.data(), buffer_size, format.c_str(), WORDS);
    if (m != n || memcmp(host.data(), ours.data(), buffer_size) != 0) __builtin_trap();
  }
  return 0;
}
