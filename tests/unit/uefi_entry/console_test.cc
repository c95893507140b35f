// The console log: level filtering, prefix, truncation, and the exact UTF-16
// units and OutputString calls that reach the firmware.
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using Console = StubTest;

std::u16string units(std::initializer_list<char16_t> u) { return std::u16string(u); }

TEST_F(Console, LevelsFilterAgainstTheCurrentLogLevel) {
  struct Case {
    int32_t log_level;
    const char* message;
    bool printed;
  };
  const Case cases[] = {
      {7, STUB_LOG_DEBUG "DEBUG: d\n", false}, {7, STUB_LOG_INFO "i\n", true},
      {7, STUB_LOG_ERR "ERROR: e\n", true},    {10, STUB_LOG_DEBUG "DEBUG: d\n", true},
      {4, STUB_LOG_WARN "WARNING: w\n", false}, {4, STUB_LOG_INFO "i\n", false},
      {4, STUB_LOG_ERR "ERROR: e\n", true},    {4, STUB_LOG_CONT "plain\n", true},
      {4, "no prefix\n", true},
  };
  for (const Case& c : cases) {
    fw.clear_conout();
    stub_log_level = c.log_level;
    const int32_t r = stub_log(c.message);
    EXPECT_EQ(!fw.conout_calls.empty(), c.printed) << c.message << " at " << c.log_level;
    EXPECT_EQ(r, c.printed ? static_cast<int32_t>(strlen(c.message) - (c.message[0] == 1 ? 2 : 0)) : 0);
  }
}

TEST_F(Console, PrefixIsASeparateCallAndLevelledTextLosesItsTwoBytes) {
  stub_log(STUB_LOG_ERR "ERROR: Failed to relocate kernel\n");
  ASSERT_EQ(fw.conout_calls.size(), 2u);
  EXPECT_EQ(fw.conout_calls[0], u"EFI stub: ");
  EXPECT_EQ(fw.conout_calls[1], u"ERROR: Failed to relocate kernel\r\n");

  fw.clear_conout();
  stub_log(STUB_LOG_CONT "cont %d\n", 5);
  ASSERT_EQ(fw.conout_calls.size(), 1u);
  EXPECT_EQ(fw.conout_calls[0], u"cont 5\r\n");

  // 0x01 followed by anything but a level or 'c' has no level: printed whole.
  fw.clear_conout();
  stub_log("\001" "9x");
  ASSERT_EQ(fw.conout_calls.size(), 1u);
  EXPECT_EQ(fw.conout_calls[0], units({0x0001, u'9', u'x'}));

  // An empty levelled message still shows the prefix; empty text makes no call.
  fw.clear_conout();
  stub_log(STUB_LOG_INFO "");
  EXPECT_EQ(fw.conout_calls, std::vector<std::u16string>{u"EFI stub: "});
  fw.clear_conout();
  console_write_utf8("");
  EXPECT_TRUE(fw.conout_calls.empty());
}

TEST_F(Console, MessagesLongerThan255BytesAreCut) {
  std::string exact(255, 'a');
  EXPECT_EQ(stub_log("%s", exact.c_str()), 255);
  EXPECT_EQ(fw.conout_utf8(), exact);

  fw.clear_conout();
  std::string over = exact + "b";
  EXPECT_EQ(stub_log("%s", over.c_str()), -1);
  EXPECT_EQ(fw.conout_utf8(), exact + "[Message truncated]\r\n");
  EXPECT_EQ(fw.conout_calls.back(), u"[Message truncated]\r\n");

  // A cut inside a multi-byte sequence leaves its bytes as Latin-1 units.
  fw.clear_conout();
  std::string cut(254, 'a');
  cut += "\xe2\x82\xac";  // U+20AC, 3 bytes: only one fits
  EXPECT_EQ(stub_log("%s", cut.c_str()), -1);
  std::u16string text = fw.conout_text();
  EXPECT_EQ(text.substr(253, 3), units({u'a', 0x00e2, u'['}));
}

TEST_F(Console, Utf8ToUtf16Conversion) {
  struct Case {
    const char* in;
    std::u16string out;
  };
  const Case cases[] = {
      {"a\nb", units({u'a', 0x000d, 0x000a, u'b'})},
      {"\xc3\xa9", units({0x00e9})},
      {"\xf0\x9f\x98\x80", units({0xd83d, 0xde00})},
      {"\xc3\x28", units({0x00c3, 0x0028})},                      // bad continuation
      {"\xc0\x80", units({0x00c0, 0x0080})},                      // overlong
      {"\xed\xa0\x80", units({0x00ed, 0x00a0, 0x0080})},          // surrogate
      {"\xf4\x90\x80\x80", units({0x00f4, 0x0090, 0x0080, 0x0080})},  // above U+10FFFF
      {"\x80", units({0x0080})},
      {"\xff", units({0x00ff})},
      {"\xe2\x82", units({0x00e2, 0x0082})},  // sequence cut by the NUL
      {"\r\n", units({0x000d, 0x000d, 0x000a})},
  };
  for (const Case& c : cases) {
    fw.clear_conout();
    console_write_utf8(c.in);
    EXPECT_EQ(fw.conout_text(), c.out) << c.in;
  }
}

TEST_F(Console, ChunksOf126Units) {
  std::string s126(126, 'x');
  console_write_utf8(s126.c_str());
  ASSERT_EQ(fw.conout_calls.size(), 1u);

  fw.clear_conout();
  std::string s127(127, 'x');
  console_write_utf8(s127.c_str());
  ASSERT_EQ(fw.conout_calls.size(), 2u);
  EXPECT_EQ(fw.conout_calls[0].size(), 126u);
  EXPECT_EQ(fw.conout_calls[1].size(), 1u);

  // A line feed at the boundary brings its carriage return along: 127 units.
  fw.clear_conout();
  std::string lf = std::string(125, 'x') + "\n" + "y";
  console_write_utf8(lf.c_str());
  ASSERT_EQ(fw.conout_calls.size(), 2u);
  EXPECT_EQ(fw.conout_calls[0].size(), 127u);
  EXPECT_EQ(fw.conout_calls[1], u"y");

  // A failing console does not stop the next chunk.
  fw.clear_conout();
  const int before = fw.count("OutputString");
  fw.fail_nth("OutputString", before + 1, efi::EFI_DEVICE_ERROR);
  console_write_utf8(s127.c_str());
  EXPECT_EQ(fw.count("OutputString"), before + 2);
  EXPECT_EQ(fw.conout_calls, std::vector<std::u16string>{u"x"});
}

}  // namespace
