// strtoull/strtol as the command line needs them (no white space, no '+',
// wrap on overflow), and the character class table.
#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

#include "runtime/char_class.h"
#include "runtime/number.h"

namespace {

TEST(RuntimeNumber, Strtoull) {
  struct Case {
    const char* text;
    int base;
    uint64_t value;
    size_t end;  // offset of the stored end position
  };
  const Case cases[] = {
      {"0", 0, 0, 1},
      {"123", 0, 123, 3},
      {"7", 0, 7, 1},
      {"0x1f", 0, 31, 4},
      {"0X1Fg", 0, 31, 4},
      {"0x", 0, 0, 1},      // no hex digit after the prefix: the 0 alone, in octal
      {"0xg", 0, 0, 1},
      {"017", 0, 15, 3},
      {"019", 0, 1, 2},     // octal stops at 9
      {"08", 0, 0, 1},
      {"0x1f", 16, 31, 4},
      {"1f", 16, 31, 2},
      {"FFz", 16, 255, 2},
      {"0xg", 16, 0, 1},
      {"0x10", 10, 0, 1},
      {"0x10", 8, 0, 1},
      {"101", 2, 5, 3},
      {"12abc", 10, 12, 2},
      {"g", 36, 0, 0},      // no letter beyond f is a digit
      {"a", 36, 10, 1},
      {"", 0, 0, 0},
      {" 12", 10, 0, 0},    // no leading white space
      {"+5", 10, 0, 0},     // and no sign
      {"-5", 10, 0, 0},
      {"\xa0" "1", 10, 0, 0},
      {"5", 1, 0, 0},       // bases outside 2..36 read nothing
      {"5", 37, 0, 0},
      {"18446744073709551615", 10, UINT64_MAX, 20},
      {"18446744073709551616", 10, 0, 20},  // wraps
      {"0x10000000000000001", 0, 1, 19},
      {"4294967296", 0, 0x100000000ull, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.text << "\" base " << c.base);
    char* end = nullptr;
    EXPECT_EQ(orvek_strtoull(c.text, &end, c.base), c.value);
    EXPECT_EQ(end, c.text + c.end);
    EXPECT_EQ(orvek_strtoull(c.text, nullptr, c.base), c.value);
  }
}

TEST(RuntimeNumber, StrtolNegatesAfterOneMinus) {
  struct Case {
    const char* text;
    long value;
    size_t end;
  };
  const Case cases[] = {
      {"5", 5, 1},           {"-5", -5, 2},       {"-0x10", -16, 5}, {"-010", -8, 4},
      {"4294967295", -1, 10}, {"2147483648", INT32_MIN, 10}, {"-4294967297", -1, 11},
      {"--5", 0, 1},         {"-", 0, 1},         {"+5", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    char* end = nullptr;
    EXPECT_EQ(orvek_strtol(c.text, &end, 0), c.value);
    EXPECT_EQ(end, c.text + c.end);
  }
}

TEST(RuntimeNumber, StandardNamesReachOurs) {
  // Code that includes the header gets ours, even through std::.
  char* end = nullptr;
  EXPECT_EQ(strtoull(" 1", &end, 10), 0u);
  EXPECT_EQ(std::strtoull("+1", &end, 10), 0u);
  EXPECT_EQ(strtol("-0x20", nullptr, 0), -32);
}

TEST(RuntimeCharClass, TableMatchesLatin1Classes) {
  auto in = [](int c, int lo, int hi) { return c >= lo && c <= hi; };
  for (int c = 0; c < 256; ++c) {
    uint8_t want = 0;
    if (in(c, 'A', 'Z') || in(c, 0xc0, 0xd6) || in(c, 0xd8, 0xde)) want |= kCharUpper;
    if (in(c, 'a', 'z') || in(c, 0xdf, 0xf6) || in(c, 0xf8, 0xff)) want |= kCharLower;
    if (in(c, '0', '9')) want |= kCharDigit;
    if (in(c, 0, 0x1f) || c == 0x7f) want |= kCharControl;
    if (in(c, 0x21, 0x2f) || in(c, 0x3a, 0x40) || in(c, 0x5b, 0x60) || in(c, 0x7b, 0x7e) || in(c, 0xa1, 0xbf) ||
        c == 0xd7 || c == 0xf7)
      want |= kCharPunct;
    if (in(c, 9, 13) || c == 0x20 || c == 0xa0) want |= kCharSpace | (c == 0x20 || c == 0xa0 ? kCharHardSpace : 0);
    if (in(c, 'A', 'F') || in(c, 'a', 'f')) want |= kCharHexLetter;
    EXPECT_EQ(char_class_table[c], want) << "character 0x" << std::hex << c;
  }
  EXPECT_TRUE(char_is_space('\xa0'));
  EXPECT_FALSE(char_is_space('\0'));
  EXPECT_FALSE(char_is_space('\x85'));
  EXPECT_TRUE(char_is_hex_digit('F'));
  EXPECT_FALSE(char_is_hex_digit('g'));
  EXPECT_FALSE(char_is_digit('\xb2'));  // superscript two is punctuation here
}

}  // namespace
