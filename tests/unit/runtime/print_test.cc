// vsnprintf against the host C library for every narrow conversion, then
// the UTF-16 conversions, truncation and the end of output at an unknown
// conversion.
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "runtime/print.h"
// Here snprintf is the host's reference; ours is called by its own name.
#undef snprintf
#undef vsnprintf

namespace {

// Formats with both and compares text and result, at a full buffer and at
// every shorter size down to 0 (with guard bytes behind the buffer).
template <typename... Args>
void expect_like_host(const char* format, Args... args) {
  SCOPED_TRACE(testing::Message() << "format \"" << format << '"');
  char ref[512];
  const int ref_n = snprintf(ref, sizeof ref, format, args...);
  ASSERT_GE(ref_n, 0);
  ASSERT_LT(ref_n, static_cast<int>(sizeof ref));
  EXPECT_EQ(orvek_snprintf(nullptr, 0, format, args...), ref_n);
  for (size_t size = static_cast<size_t>(ref_n) + 1;; --size) {
    char ours[520];
    std::memset(ours, 0x7e, sizeof ours);
    const int n = orvek_snprintf(ours, size, format, args...);
    EXPECT_EQ(n, ref_n) << "size " << size;
    if (size != 0) {
      const size_t stored = std::min(static_cast<size_t>(ref_n), size - 1);
      EXPECT_EQ(std::string(ours, stored), std::string(ref, stored)) << "size " << size;
      EXPECT_EQ(ours[stored], '\0') << "size " << size;
    }
    for (size_t i = size; i < size + 8; ++i) ASSERT_EQ(ours[i], 0x7e) << "written past size " << size;
    if (size == 0) break;
  }
}

TEST(RuntimePrint, SignedDecimal) {
  const int ints[] = {0, 1, -1, 42, -42, INT_MAX, INT_MIN};
  const char* formats[] = {"%d",  "%i",    "%5d",   "%-5d|", "%05d", "%+d",    "% d",   "%+ d", "%.0d",
                           "%.3d", "%8.3d", "%-8.3d|", "%08.3d", "%+05d", "% 05d", "%-+8d|", "%.12d", "%012d"};
  for (const char* f : formats)
    for (int v : ints) expect_like_host(f, v);
  expect_like_host("%*d|%-*d|%*d", 6, 7, 6, 7, -6, 7);  // a negative width means '-'
  expect_like_host("%.*d|%.*d|%.*d", 4, 7, -1, 7, 0, 0);  // a negative precision means none
}

TEST(RuntimePrint, LengthModifiers) {
  expect_like_host("%hhd %hhd %hhd %hhu %hhx", 300, -129, 127, 0x1ff, -1);
  expect_like_host("%hd %hd %hu %hx %ho", 70000, -32769, -1, 0x12345, 0x10008);
  expect_like_host("%ld %ld %lu %lx %lo", LONG_MIN, LONG_MAX, ULONG_MAX, 0xdeadbeefUL, 0xffffffffUL);
  expect_like_host("%lld %lld %llu %llx %llX %llo %lli", LLONG_MIN, LLONG_MAX, ULLONG_MAX, 0x123456789abcdefULL,
                   0xfedcba9876543210ULL, ULLONG_MAX, -10000000000LL);
  expect_like_host("%llu %llu %llu", 10000000000000000000ULL, 4294967296ULL, 4294967295ULL);
  // Arguments after a 64-bit one are still found (it sits 8-aligned).
  expect_like_host("%d %lld %d %llx %s", 1, -2LL, 3, 4ULL, "five");
  expect_like_host("%.0hhu|%.0hhu|Mode %3u %c%c: %ux%u-%s%.0hhu", 0, 24, 2u, '*', ' ', 1024u, 768u, "bgr", 32);
}

TEST(RuntimePrint, UnsignedOctalHex) {
  const unsigned values[] = {0u, 1u, 8u, 0x1fu, 255u, 0x80000000u, UINT_MAX};
  const char* formats[] = {"%u",  "%o",   "%x",    "%X",   "%#o",  "%#x",    "%#X",   "%#.0o", "%#.0x", "%.0o",
                           "%.0x", "%#5o", "%#.3o", "%#08x", "%#-8x|", "%#.3x", "%08X",  "%+u",   "% u",   "%-6o|",
                           "%10.4x", "%#010o"};
  for (const char* f : formats)
    for (unsigned v : values) expect_like_host(f, v);
}

TEST(RuntimePrint, CharactersStringsPointersPercent) {
  expect_like_host("%c|%3c|%-3c|%03c", 'a', 'b', 'c', 'd');
  expect_like_host("[%c]", 0xe9);
  const char* strings[] = {"", "abc", "abcdefgh"};
  const char* formats[] = {"%s", "%5s", "%-5s|", "%.2s", "%5.1s", "%.0s", "%-10.3s|", "%05s"};
  for (const char* f : formats)
    for (const char* s : strings) expect_like_host(f, s);
  expect_like_host("%.*s|%.*s", 2, "abcdef", -1, "abc");
  expect_like_host("%s|%10s|%-8s|%.6s|%.3s", static_cast<const char*>(nullptr), static_cast<const char*>(nullptr),
                   static_cast<const char*>(nullptr), static_cast<const char*>(nullptr),
                   static_cast<const char*>(nullptr));
  const void* ptrs[] = {nullptr, reinterpret_cast<void*>(0x1234), reinterpret_cast<void*>(0xffffffffu)};
  for (const void* p : ptrs) expect_like_host("%p|%12p|%-12p|", p, p, p);
  expect_like_host("%05p", reinterpret_cast<void*>(0x12));
  expect_like_host("%%|100%%|%5%|%-5%|", 0);
  expect_like_host("");
  expect_like_host("plain text with no conversions");
}

TEST(RuntimePrint, CharZeroIsStoredAndCounted) {
  char buf[8];
  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(orvek_snprintf(buf, sizeof buf, "a%cb", 0), 3);
  EXPECT_EQ(0, std::memcmp(buf, "a\0b\0", 4));
}

TEST(RuntimePrint, UnknownConversionEndsTheOutput) {
  struct Case {
    const char* format;
    const char* text;
  };
  const Case cases[] = {
      {"ab%qcd%d", "ab"},  {"ab%", "ab"},       {"ab%5", "ab"},  {"ab%-08.3", "ab"},
      {"x%fy", "x"},       {"x%zuy", "x"},      {"x%ly", "x"},   {"x%lly", "x"},
      {"%d%Ld", "7"},      {"%d%%%w%d", "7%"},
  };
  for (const Case& c : cases) {
    char buf[32];
    std::memset(buf, 'Z', sizeof buf);
    const int n = orvek_snprintf(buf, sizeof buf, c.format, 7, 8);
    EXPECT_STREQ(buf, c.text) << c.format;
    EXPECT_EQ(n, static_cast<int>(std::strlen(c.text))) << c.format;
  }
  // %n is not supported: nothing is written through its argument.
  int target = 12345;
  char buf[16];
  EXPECT_EQ(orvek_snprintf(buf, sizeof buf, "ab%ncd", &target), 2);
  EXPECT_EQ(target, 12345);
}

TEST(RuntimePrint, LongOutputReturnsFullLength) {
  // What the console log relies on: 255 bytes fit a 256-byte buffer, 256 do not.
  char buf[256];
  EXPECT_EQ(orvek_snprintf(buf, sizeof buf, "%255s", "x"), 255);
  EXPECT_EQ(std::strlen(buf), 255u);
  EXPECT_EQ(orvek_snprintf(buf, sizeof buf, "%256s", "y"), 256);
  EXPECT_EQ(std::strlen(buf), 255u);
  EXPECT_EQ(buf[254], ' ');  // the 'y' was the byte that did not fit
  EXPECT_EQ(orvek_snprintf(buf, sizeof buf, "%.300d", 5), 300);
  EXPECT_EQ(buf[0], '0');
  EXPECT_EQ(buf[255], '\0');
}

// ---- UTF-16 ----

std::string wide(const char* format, const char16_t* text, int precision = -2) {
  char buf[64];
  std::memset(buf, 'Z', sizeof buf);
  const int n = precision == -2 ? orvek_snprintf(buf, sizeof buf, format, text)
                                : orvek_snprintf(buf, sizeof buf, format, precision, text);
  EXPECT_EQ(n, static_cast<int>(std::strlen(buf))) << format;
  return buf;
}

TEST(RuntimePrint, WideStringToUtf8) {
  struct Case {
    const char16_t* text;
    int precision;  // -2: %ls without a precision
    const char* utf8;
  };
  const Case cases[] = {
      {u"plain", -2, "plain"},
      {u"h\u00e9", -2, "h\xc3\xa9"},
      {u"\u20ac", -2, "\xe2\x82\xac"},
      {u"\u07ff\u0800\uffff", -2, "\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf"},
      {u"\xd83d\xde00", -2, "\xf0\x9f\x98\x80"},     // a pair is one 4-byte sequence
      {u"\xdbff\xdfff", -2, "\xf4\x8f\xbf\xbf"},     // U+10FFFF
      {u"a\xdc00z", -2, "a\xef\xbf\xbdz"},           // a lone low surrogate
      {u"\xd800z", -2, "\xef\xbf\xbdz"},             // a high one before a letter
      {u"\xd800\xd800\xdc00", -2, "\xef\xbf\xbd\xf0\x90\x80\x80"},
      {u"x\xd800", -2, "x\xef\xbf\xbd"},             // a high one before the NUL
      {u"ab\0cd", -2, "ab"},
      {u"", -2, ""},
      // With a precision, in output bytes; a character that does not fit
      // is not begun, and nothing after it is written.
      {u"abc", 2, "ab"},
      {u"abc", 0, ""},
      {u"abc", 10, "abc"},
      {u"a\u00e9", 2, "a"},
      {u"a\u00e9", 3, "a\xc3\xa9"},
      {u"a\u20acb", 3, "a"},
      {u"a\u20acb", 4, "a\xe2\x82\xac"},
      {u"\xd83d\xde00", 3, ""},
      {u"\xd83d\xde00", 4, "\xf0\x9f\x98\x80"},
      {u"\xd800z", 3, ""},                            // high surrogate with exactly 3 left
      {u"\xd800z", 4, "\xef\xbf\xbdz"},
      {u"\xdc00z", 3, "\xef\xbf\xbd"},                // a low one fits in 3
      {u"\u00e9\u00e9", 3, "\xc3\xa9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "precision " << c.precision << " expect \"" << c.utf8 << '"');
    EXPECT_EQ(wide(c.precision == -2 ? "%ls" : "%.*ls", c.text, c.precision), c.utf8);
  }
}

TEST(RuntimePrint, WideWidthCountsBytes) {
  EXPECT_EQ(wide("[%5ls]", u"\u00e9"), "[   \xc3\xa9]");
  EXPECT_EQ(wide("[%-5ls]", u"\u00e9"), "[\xc3\xa9   ]");
  EXPECT_EQ(wide("[%4.3ls]", u"\u00e9\u00e9"), "[  \xc3\xa9]");
  EXPECT_EQ(wide("[%ls]", nullptr), "[(null)]");
}

TEST(RuntimePrint, WideCharacter) {
  char buf[32];
  EXPECT_EQ(orvek_snprintf(buf, sizeof buf, "%lc|%lc|%lc|%lc", u'A', u'\u00e9', u'\u20ac', 0xd800), 12);
  EXPECT_STREQ(buf, "A|\xc3\xa9|\xe2\x82\xac|\xef\xbf\xbd");
  EXPECT_EQ(orvek_snprintf(buf, sizeof buf, "[%3lc][%-3lc]", u'\u00e9', u'x'), 10);
  EXPECT_STREQ(buf, "[ \xc3\xa9][x  ]");
}

TEST(RuntimePrint, BoundedWideTextIsNotReadPastItsPrecision) {
  // UTF-16 text without a NUL, ending right before an unreadable page, as
  // load options may: the precision alone must bound the reading.
  const long page = sysconf(_SC_PAGESIZE);
  auto* base = static_cast<char*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(base, MAP_FAILED);
  ASSERT_EQ(mprotect(base + page, page, PROT_NONE), 0);
  struct Case {
    std::u16string units;
    int precision;
    const char* utf8;
  };
  const Case cases[] = {
      {u"ab", 2, "ab"},
      {u"a\u00e9", 3, "a\xc3\xa9"},
      {u"a\xd800", 1, "a"},  // a high surrogate as the last unit is dropped
      {u"\xd83d\xde00", 4, "\xf0\x9f\x98\x80"},
  };
  for (const Case& c : cases) {
    auto* text = reinterpret_cast<char16_t*>(base + page) - c.units.size();
    std::memcpy(text, c.units.data(), c.units.size() * sizeof(char16_t));
    char buf[16];
    EXPECT_EQ(orvek_snprintf(buf, sizeof buf, "%.*ls", c.precision, text), static_cast<int>(std::strlen(c.utf8)));
    EXPECT_STREQ(buf, c.utf8);
  }
  munmap(base, 2 * page);
}

}  // namespace
