// The memory and string routines. GCC recognises copy and fill loops and
// would turn them into calls to memcpy/memset, i.e. into calls to these very
// functions; the pragma (and the build flags) keep it from doing so.
#pragma GCC optimize("no-tree-loop-distribute-patterns")

#include "runtime/string.h"

#include <stdint.h>

namespace {

// Word accesses are only made on 4-aligned addresses: older cores fault or
// rotate on unaligned loads. may_alias lets them touch any object's bytes.
using word = uint32_t __attribute__((may_alias));
constexpr uintptr_t kWordMask = sizeof(word) - 1;

// Ascending copy; safe for overlap when dst is below src, because every
// word and byte is read before anything at or above it is written.
inline void copy_up(unsigned char* d, const unsigned char* s, size_t n) {
  if (((reinterpret_cast<uintptr_t>(d) ^ reinterpret_cast<uintptr_t>(s)) & kWordMask) == 0) {
    while (n != 0 && (reinterpret_cast<uintptr_t>(d) & kWordMask) != 0) {
      *d++ = *s++;
      --n;
    }
    word* dw = reinterpret_cast<word*>(d);
    const word* sw = reinterpret_cast<const word*>(s);
    while (n >= sizeof(word)) {
      *dw++ = *sw++;
      n -= sizeof(word);
    }
    d = reinterpret_cast<unsigned char*>(dw);
    s = reinterpret_cast<const unsigned char*>(sw);
  }
  while (n != 0) {
    *d++ = *s++;
    --n;
  }
}

// Descending copy for dst above src.
inline void copy_down(unsigned char* d, const unsigned char* s, size_t n) {
  d += n;
  s += n;
  if (((reinterpret_cast<uintptr_t>(d) ^ reinterpret_cast<uintptr_t>(s)) & kWordMask) == 0) {
    while (n != 0 && (reinterpret_cast<uintptr_t>(d) & kWordMask) != 0) {
      *--d = *--s;
      --n;
    }
    word* dw = reinterpret_cast<word*>(d);
    const word* sw = reinterpret_cast<const word*>(s);
    while (n >= sizeof(word)) {
      *--dw = *--sw;
      n -= sizeof(word);
    }
    d = reinterpret_cast<unsigned char*>(dw);
    s = reinterpret_cast<const unsigned char*>(sw);
  }
  while (n != 0) {
    *--d = *--s;
    --n;
  }
}

}  // namespace

extern "C" {

void* ORVEK_RT_NAME(memcpy)(void* dst, const void* src, size_t n) {
  copy_up(static_cast<unsigned char*>(dst), static_cast<const unsigned char*>(src), n);
  return dst;
}

void* ORVEK_RT_NAME(memmove)(void* dst, const void* src, size_t n) {
  auto* d = static_cast<unsigned char*>(dst);
  const auto* s = static_cast<const unsigned char*>(src);
  if (d == s || n == 0) return dst;
  if (d < s || d >= s + n) {
    copy_up(d, s, n);
  } else {
    copy_down(d, s, n);
  }
  return dst;
}

void* ORVEK_RT_NAME(memset)(void* dst, int c, size_t n) {
  auto* d = static_cast<unsigned char*>(dst);
  const auto byte = static_cast<unsigned char>(c);
  while (n != 0 && (reinterpret_cast<uintptr_t>(d) & kWordMask) != 0) {
    *d++ = byte;
    --n;
  }
  const word fill = byte * 0x01010101u;
  word* dw = reinterpret_cast<word*>(d);
  while (n >= sizeof(word)) {
    *dw++ = fill;
    n -= sizeof(word);
  }
  d = reinterpret_cast<unsigned char*>(dw);
  while (n != 0) {
    *d++ = byte;
    --n;
  }
  return dst;
}

int ORVEK_RT_NAME(memcmp)(const void* a, const void* b, size_t n) {
  const auto* x = static_cast<const unsigned char*>(a);
  const auto* y = static_cast<const unsigned char*>(b);
  for (; n != 0; --n, ++x, ++y) {
    if (*x != *y) return *x < *y ? -1 : 1;
  }
  return 0;
}

void* ORVEK_RT_NAME(memchr)(const void* s, int c, size_t n) {
  const auto* p = static_cast<const unsigned char*>(s);
  const auto byte = static_cast<unsigned char>(c);
  for (; n != 0; --n, ++p) {
    if (*p == byte) return const_cast<unsigned char*>(p);
  }
  return nullptr;
}

size_t ORVEK_RT_NAME(strlen)(const char* s) {
  const char* p = s;
  while (*p != '\0') ++p;
  return static_cast<size_t>(p - s);
}

size_t ORVEK_RT_NAME(strnlen)(const char* s, size_t max) {
  size_t n = 0;
  while (n < max && s[n] != '\0') ++n;
  return n;
}

int ORVEK_RT_NAME(strcmp)(const char* a, const char* b) {
  const auto* x = reinterpret_cast<const unsigned char*>(a);
  const auto* y = reinterpret_cast<const unsigned char*>(b);
  while (*x != 0 && *x == *y) {
    ++x;
    ++y;
  }
  return *x == *y ? 0 : (*x < *y ? -1 : 1);
}

int ORVEK_RT_NAME(strncmp)(const char* a, const char* b, size_t n) {
  const auto* x = reinterpret_cast<const unsigned char*>(a);
  const auto* y = reinterpret_cast<const unsigned char*>(b);
  for (; n != 0; --n, ++x, ++y) {
    if (*x != *y) return *x < *y ? -1 : 1;
    if (*x == 0) break;
  }
  return 0;
}

char* ORVEK_RT_NAME(strrchr)(const char* s, int c) {
  const auto ch = static_cast<char>(c);
  const char* last = nullptr;
  // The terminator itself is part of the string and can be searched for.
  do {
    if (*s == ch) last = s;
  } while (*s++ != '\0');
  return const_cast<char*>(last);
}

char* ORVEK_RT_NAME(strstr)(const char* haystack, const char* needle) {
  if (*needle == '\0') return const_cast<char*>(haystack);
  for (; *haystack != '\0'; ++haystack) {
    const char* h = haystack;
    const char* n = needle;
    while (*n != '\0' && *h == *n) {
      ++h;
      ++n;
    }
    if (*n == '\0') return const_cast<char*>(haystack);
    if (*h == '\0') break;  // the rest is shorter than the needle
  }
  return nullptr;
}

}  // extern "C"
