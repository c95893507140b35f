// The string routines against the host C library, over every alignment
// the word paths distinguish, with guard bytes around each destination.
#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

#include "runtime/string.h"

namespace {

// Room for the largest reach of the loops below with guard bytes to spare: memmove ends at 15 + 48
// = 63, memcpy and memset at 7 + 40 = 47.
constexpr size_t kBuf = 96;

// The step of 7 is odd, so byte values repeat only after 256 positions and no two bytes within
// kBuf are equal. A copy shifted by even one byte therefore shows. Seed 3 starts at 394 mod 256 =
// 138, then 145.
void fill_pattern(unsigned char* p, size_t n, unsigned seed) {
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<unsigned char>(seed * 131 + i * 7 + 1);
}

// The C standard fixes only the sign of a comparison result, so the two libraries may return
// different magnitudes.
int sign(int v) { return (v > 0) - (v < 0); }

TEST(RuntimeString, MemcpyEveryAlignmentAndLength) {
  // The 8-byte alignment makes the offsets 0 to 7 below the true address alignments.
  alignas(8) unsigned char src[kBuf], ours[kBuf], ref[kBuf];
  fill_pattern(src, kBuf, 3);
  for (size_t so = 0; so < 8; ++so)
    for (size_t d_off = 0; d_off < 8; ++d_off)
      for (size_t n = 0; n <= 40; ++n) {
        // Both buffers start out identical and are compared in full, so a stray write before or
        // after the destination fails as well as a wrong copy.
        std::memset(ours, 0xee, kBuf);
        std::memset(ref, 0xee, kBuf);
        void* r = orvek_memcpy(ours + d_off, src + so, n);
        std::memcpy(ref + d_off, src + so, n);
        ASSERT_EQ(r, ours + d_off);
        ASSERT_EQ(0, std::memcmp(ours, ref, kBuf)) << "src+" << so << " dst+" << d_off << " n=" << n;
      }
}

TEST(RuntimeString, MemmoveOverlapBothDirections) {
  alignas(8) unsigned char ours[kBuf], ref[kBuf];
  // Source and destination inside one buffer, at every distance either way.
  for (size_t s = 0; s < 16; ++s)
    for (size_t d = 0; d < 16; ++d)
      for (size_t n = 0; n <= 48; ++n) {
        // The move overwrites part of its own source, so the pattern has to be laid down again for
        // each combination.
        fill_pattern(ours, kBuf, 5);
        fill_pattern(ref, kBuf, 5);
        // With d above s, a plain forward copy would overwrite source bytes before reading them;
        // with d below s, a backward copy would. The distances run from -15 to 15.
        void* r = orvek_memmove(ours + d, ours + s, n);
        std::memmove(ref + d, ref + s, n);
        ASSERT_EQ(r, ours + d);
        ASSERT_EQ(0, std::memcmp(ours, ref, kBuf)) << "src+" << s << " dst+" << d << " n=" << n;
      }
}

TEST(RuntimeString, MemsetEveryAlignmentUsesLowByteOnly) {
  alignas(8) unsigned char ours[kBuf], ref[kBuf];
  // 0x1a5 must store 0xa5 and -1 must store 0xff, also where the value is spread over a whole
  // word.
  const int values[] = {0, 0x5a, 0xff, 0x1a5, -1};
  for (int v : values)
    for (size_t off = 0; off < 8; ++off)
      for (size_t n = 0; n <= 40; ++n) {
        fill_pattern(ours, kBuf, 7);
        fill_pattern(ref, kBuf, 7);
        ASSERT_EQ(orvek_memset(ours + off, v, n), ours + off);
        std::memset(ref + off, v, n);
        ASSERT_EQ(0, std::memcmp(ours, ref, kBuf)) << "v=" << v << " off=" << off << " n=" << n;
      }
}

TEST(RuntimeString, ComparisonsTreatBytesAsUnsigned) {
  struct Case {
    const char* a;
    const char* b;
    size_t n;
  };
  const Case cases[] = {
      {"", "", 0},        {"", "", 5},          {"abc", "abc", 3},    {"abc", "abd", 3},
      {"abd", "abc", 3},  {"abc", "abd", 2},    {"ab", "abc", 3},     {"abc", "ab", 3},
      {"\x80", "\x7f", 1}, {"\x7f", "\x80", 1}, {"a\xff", "a\x01", 2}, {"same\0x", "same\0y", 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.a << "\" vs \"" << c.b << "\" n=" << c.n);
    EXPECT_EQ(sign(orvek_strcmp(c.a, c.b)), sign(std::strcmp(c.a, c.b)));
    EXPECT_EQ(sign(orvek_strncmp(c.a, c.b, c.n)), sign(std::strncmp(c.a, c.b, c.n)));
    // memcmp only over what both strings hold, terminators included.
    const size_t m = std::min(c.n, std::min(std::strlen(c.a), std::strlen(c.b)) + 1);
    // For "ab" and "abc" with n = 3, m is 3 and the last step compares the NUL with 'c'. For the
    // "same" pair with n = 6, m is 5, which leaves out the differing bytes behind the NUL.
    EXPECT_EQ(sign(orvek_memcmp(c.a, c.b, m)), sign(std::memcmp(c.a, c.b, m)));
  }
  // memcmp does not stop at a NUL.
  EXPECT_LT(orvek_memcmp("ab\0c", "ab\0d", 4), 0);
  EXPECT_EQ(orvek_memcmp("x", "y", 0), 0);
}

TEST(RuntimeString, LengthsAndSearches) {
  // The first NUL is at offset 12 and more text follows it. The string functions must stop there,
  // while memchr goes by its length alone.
  const char text[] = "path/to/file\0hidden/";
  EXPECT_EQ(orvek_strlen(""), 0u);
  EXPECT_EQ(orvek_strlen(text), 12u);
  EXPECT_EQ(orvek_strlen(text + 3), 9u);
  EXPECT_EQ(orvek_strnlen(text, 0), 0u);
  EXPECT_EQ(orvek_strnlen(text, 5), 5u);
  EXPECT_EQ(orvek_strnlen(text, 12), 12u);
  EXPECT_EQ(orvek_strnlen(text, 100), 12u);

  EXPECT_EQ(orvek_memchr(text, '/', sizeof text), text + 4);
  EXPECT_EQ(orvek_memchr(text, 'd', sizeof text), text + 15);  // past the NUL
  EXPECT_EQ(orvek_memchr(text, 'd', 12), nullptr);
  EXPECT_EQ(orvek_memchr(text, 0x100 + 'p', 4), text);  // only the low byte counts
  EXPECT_EQ(orvek_memchr(text, 'p', 0), nullptr);

  // The later slash at offset 19 lies behind the NUL and must not be found.
  EXPECT_EQ(orvek_strrchr(text, '/'), text + 7);
  EXPECT_EQ(orvek_strrchr(text, 'p'), text);
  // The terminator counts as part of the string, so searching for it finds the end.
  EXPECT_EQ(orvek_strrchr(text, '\0'), text + 12);
  EXPECT_EQ(orvek_strrchr(text, 'z'), nullptr);
  const char latin[] = "\xe9t\xe9";  // a byte above 0x7f as the int argument
  // The int 0xe9 has to be narrowed to a char before comparing; where char is signed, the stored
  // byte reads as a negative number.
  EXPECT_EQ(orvek_strrchr(latin, 0xe9), latin + 2);

  struct Case {
    const char* haystack;
    const char* needle;
  };
  // Several needles begin to match before the real position. "issip" fails at offset 1 on its
  // fifth character and matches at offset 4, inside the part already looked at, so a search must
  // step on by one character after a partial match.
  const Case cases[] = {{"", ""},           {"abc", ""},        {"", "a"},        {"abc", "abc"},
                        {"abc", "abcd"},    {"aab", "ab"},      {"aaab", "aab"},  {"abcabd", "abd"},
                        {"efi=debug", "="}, {"xyz", "z"},       {"xyz", "zz"},    {"mississippi", "issip"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.haystack << "\" / \"" << c.needle << '"');
    EXPECT_EQ(orvek_strstr(c.haystack, c.needle), std::strstr(c.haystack, c.needle));
  }
}

}  // namespace
