// Load options to command line, and the options the stub acts on.
#include <string.h>

#include <algorithm>

#include <string>
#include <vector>

#include "fake/tcg2.h"
#include "test_support.h"
#include "uefi/cmdline.h"

namespace {

using Cmdline = StubTest;

// Converts the current load options and checks that the reported size and the pool block both
// equal the text length plus its NUL. The -7 can never equal such a size, so a count that was not
// written is noticed. The line is not freed here, and size is left alone when the conversion
// returns null.
std::string convert(fake::Firmware& fw, int32_t* size = nullptr) {
  int32_t n = -7;
  char* line = load_options_to_cmdline(fw.loaded_image(), &n);
  if (!line) return "<null>";
  std::string s(line);
  EXPECT_EQ(n, static_cast<int32_t>(s.size() + 1));
  EXPECT_EQ(fw.pool_block(line)->size, s.size() + 1);
  if (size) *size = n;
  return s;
}

TEST_F(Cmdline, ConversionOfTheLoadOptions) {
  struct Case {
    std::u16string options;
    std::string line;
  };
  const Case cases[] = {
      {u"root=/dev/sda1 quiet", "root=/dev/sda1 quiet"},
      {u"root=/dev/sda1\nquiet", "root=/dev/sda1"},  // a line feed ends the line
      {u"a\rb", "a\rb"},                             // a carriage return does not
      {u"caf\u00e9 \u20ac", "caf\xc3\xa9 \xe2\x82\xac"},
      {u"x\U0001F600y", "x\xf0\x9f\x98\x80y"},
      {std::u16string(u"a") + char16_t(0xdc00) + u"b", "a\xef\xbf\xbd" "b"},    // lone low surrogate
      {std::u16string(u"a") + char16_t(0xd83d) + u"b", "a\xef\xbf\xbd" "b"},    // high, then a letter
      {u"", ""},
  };
  for (const Case& c : cases) {
    fw.set_load_options(c.options);
    EXPECT_EQ(convert(fw), c.line);
  }

  // A high surrogate as the very last unit (no NUL) adds and prints nothing.
  std::u16string tail = std::u16string(u"ab") + char16_t(0xd83d);
  fw.set_load_options(tail, false);
  EXPECT_EQ(convert(fw), "ab");

  // No options, one odd byte, or a size with a null pointer: an empty line.
  int32_t size = 0;
  fw.set_load_options_raw(nullptr, 0);
  EXPECT_EQ(convert(fw, &size), "");
  // An empty line still counts its NUL.
  EXPECT_EQ(size, 1);
  fw.set_load_options_raw("q", 1);
  EXPECT_EQ(convert(fw), "");
  fw.set_load_options_raw(nullptr, 64);
  EXPECT_EQ(convert(fw), "");
  EXPECT_TRUE(fw.conout_calls.empty());
}

TEST_F(Cmdline, LinesOfTheLimitAndBeyond) {
  // 1023 characters and the NUL make 1024 bytes, the longest line that is kept whole and without a
  // message.
  std::u16string whole(1023, u'a');
  fw.set_load_options(whole);
  EXPECT_EQ(convert(fw).size(), 1023u);
  EXPECT_TRUE(fw.conout_calls.empty());

  struct Case {
    std::u16string options;
    size_t kept;
  };
  std::u16string words;
  while (words.size() < 1100) words += u"word\t";
  // A line that is too long is cut at the last white space outside quotes, and to nothing if there
  // is none. In words the TABs stand at 4, 9, 14 and so on; 1019 is the last one below 1024, and
  // the next would be at 1024 itself.
  const Case cases[] = {
      {std::u16string(1000, u'a') + u" " + std::u16string(100, u'b'), 1000},
      {words, 1019},  // the last TAB before the count reached 1024
      {std::u16string(1024, u'a'), 0},
      {u"\"" + std::u16string(500, u'a') + u" " + std::u16string(600, u'b') + u"\"", 0},  // quoted space only
      {std::u16string(1020, u'a') + u" " + u"\u00e9\u00e9", 1020},  // 1021 + 4 reaches the limit
  };
  for (const Case& c : cases) {
    fw.clear_conout();
    fw.set_load_options(c.options);
    std::string line = convert(fw);
    EXPECT_EQ(line.size(), c.kept);
    // The kept parts are plain ASCII, so narrowing each UTF-16 unit to one char gives the expected
    // bytes.
    EXPECT_EQ(line, std::string(c.options.begin(), c.options.begin() + c.kept).c_str());
    EXPECT_EQ(fw.conout_utf8(),
              "EFI stub: ERROR: Command line is too long: truncated to " + std::to_string(c.kept) + " bytes\r\n");
  }
}

TEST_F(Cmdline, RawLoadOptionsAreMeasuredFirst) {
  fake::Tcg2 tpm;
  fw.set_load_options(u"quiet");  // 12 bytes with the NUL
  char* line = nullptr;
  ASSERT_EQ(fetch_and_parse_cmdline(fw.loaded_image(), &line), efi::EFI_SUCCESS);
  ASSERT_EQ(tpm.extends.size(), 1u);
  const fake::Tcg2::Extend& e = tpm.extends[0];
  EXPECT_EQ(e.flags, 0u);
  EXPECT_EQ(e.data_address, reinterpret_cast<uintptr_t>(fw.loaded_image()->LoadOptions));
  EXPECT_EQ(e.data_length, 12u);
  const char tag[] = "LOADED_IMAGE::LoadOptions";
  // Numbers are little-endian. The first is the whole size: 26 bytes up to the tag and 26 for the
  // tag with its NUL make 52. In the TCG2 layout the next fields are the header size 14, version
  // 1, PCR 9 and event type 6. The last 26 before the tag is the tag's length.
  std::vector<uint8_t> want = {52, 0, 0, 0, 14, 0, 0, 0, 1, 0, 9, 0, 0, 0, 6, 0, 0, 0, 0xed, 0x22, 0x3b, 0x8f, 26, 0, 0, 0};
  want.insert(want.end(), tag, tag + sizeof tag);
  EXPECT_EQ(e.event, want);
  // Measured before the line's buffer was taken, and the event freed.
  std::vector<std::string> names = fw.call_names();
  auto hash = std::find(names.begin(), names.end(), "Tcg2.HashLogExtendEvent");
  // Had the line's buffer been allocated before the measurement, two AllocatePool calls would come
  // before the hash call.
  EXPECT_EQ(std::count(names.begin(), hash, "AllocatePool"), 1);  // the event itself
  EXPECT_EQ(fw.pool_blocks().size(), 1u);                          // only the line stays

  // Nothing to measure without options, or with a size but no buffer.
  int32_t n;
  fw.set_load_options_raw(nullptr, 0);
  load_options_to_cmdline(fw.loaded_image(), &n);
  fw.set_load_options_raw(nullptr, 8);
  load_options_to_cmdline(fw.loaded_image(), &n);
  EXPECT_EQ(tpm.extends.size(), 1u);

  // One odd byte: measured as it is, though it holds no character.
  fw.set_load_options_raw("q", 1);
  EXPECT_EQ(convert(fw), "");
  ASSERT_EQ(tpm.extends.size(), 2u);
  EXPECT_EQ(tpm.extends[1].data_length, 1u);

  // A failed measurement warns and the conversion goes on.
  stub_log_level = 7;  // "quiet" above
  fw.fail("Tcg2.HashLogExtendEvent", efi::EFI_DEVICE_ERROR);
  fw.set_load_options(u"x");
  EXPECT_EQ(convert(fw), "x");
  EXPECT_EQ(fw.conout_utf8(), "EFI stub: WARNING: Failed to measure data for event 1: 0x80000007\r\n");
}

TEST_F(Cmdline, FailuresOfFetchAndParse) {
  fw.set_load_options(u"quiet");
  char* line = nullptr;
  fw.fail_nth("AllocatePool", 1, efi::EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(fetch_and_parse_cmdline(fw.loaded_image(), &line), efi::EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(fw.conout_utf8(), "EFI stub: ERROR: getting command line via LOADED_IMAGE_PROTOCOL\r\n");
  // The caller's pointer is written only on success. The same check after the second failure
  // matters more, because the converted line has been freed by then.
  EXPECT_EQ(line, nullptr);

  // The parser's copy fails: the converted line is given back.
  fw.clear_conout();
  fw.fail_nth("AllocatePool", 3, efi::EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(fetch_and_parse_cmdline(fw.loaded_image(), &line), efi::EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(fw.conout_utf8(), "EFI stub: ERROR: Failed to parse options\r\n");
  EXPECT_TRUE(fw.pool_blocks().empty());
  // The failure came before "quiet" could take effect, which would have set 4.
  EXPECT_EQ(stub_log_level, 7);
  EXPECT_EQ(line, nullptr);
}

TEST_F(Cmdline, EmptyLineParsesDefaultThenTheLine) {
  fw.set_load_options_raw(nullptr, 0);
  char* line = nullptr;
  ASSERT_EQ(fetch_and_parse_cmdline(fw.loaded_image(), &line), efi::EFI_SUCCESS);
  EXPECT_STREQ(line, "");
  EXPECT_EQ(fw.count("AllocatePool"), 3);  // the line, a copy for each parse
  // The copies made for parsing are freed again; the line belongs to the caller.
  EXPECT_EQ(fw.pool_blocks().size(), 1u);
}

// The field order is relied on by flags() and by every brace list in OptionsSetTheFlags, so moving
// a field means changing all of them.
struct Flags {
  uint8_t nokaslr, noinitrd, nochunk, novamap, pci, spare;
  int32_t level;
  bool operator==(const Flags&) const = default;
};

Flags flags() {
  return {opt_nokaslr, opt_noinitrd, opt_nochunk, opt_novamap, opt_disable_pci_dma, opt_efi_spare, stub_log_level};
}

TEST_F(Cmdline, OptionsSetTheFlags) {
  // The state after reset_options() and an empty line: nokaslr is already 1 and the log level is
  // 7.
  const Flags initial = {1, 0, 0, 0, 0, 0, 7};
  struct Case {
    const char* line;
    Flags want;
  };
  // Options apply from left to right, so the later of quiet (4) and efi=debug (10) sets the level.
  // Each efi= first clears nochunk but keeps novamap, which is why the order of those two matters.
  // A bare "--" ends the parsing, while "--=1" is an ordinary unknown option. Values given to
  // quiet, nokaslr and noinitrd are ignored, so noinitrd=no still sets its flag.
  const Case cases[] = {
      {"", initial},
      {"quiet efi=debug", {1, 0, 0, 0, 0, 0, 10}},
      {"efi=debug quiet", {1, 0, 0, 0, 0, 0, 4}},
      {"quiet=0", {1, 0, 0, 0, 0, 0, 4}},
      {"\"quiet\"", {1, 0, 0, 0, 0, 0, 4}},
      {"efi=nochunk efi=novamap", {1, 0, 0, 1, 0, 0, 7}},
      {"efi=novamap efi=nochunk", {1, 0, 1, 1, 0, 0, 7}},
      {"efi=disable_early_pci_dma,no_disable_early_pci_dma", {1, 0, 0, 0, 0, 0, 7}},
      {"efi=no_disable_early_pci_dma efi=disable_early_pci_dma efi=debug", {1, 0, 0, 0, 1, 0, 10}},
      {"efi", initial},
      {"efi=Debug efi=xdebug efi=debug2", initial},
      {"noinitrd -- quiet", {1, 1, 0, 0, 0, 0, 7}},
      {"--=1 quiet", {1, 0, 0, 0, 0, 0, 4}},
      {"nokaslr=0 noinitrd=no", {1, 1, 0, 0, 0, 0, 7}},
      {"QUIET Quiet", initial},
      {"\xa0quiet\xa0noinitrd", {1, 1, 0, 0, 0, 0, 4}},
      {"\tquiet\vnoinitrd\f\r\n", {1, 1, 0, 0, 0, 0, 4}},
  };
  for (const Case& c : cases) {
    // The options live in globals, so without this a flag set by one case would carry over into
    // the next.
    reset_options();
    EXPECT_EQ(parse_boot_options(c.line), efi::EFI_SUCCESS);
    EXPECT_TRUE(flags() == c.want) << c.line;
  }

  // efi= with an empty value clears the spare flag and nochunk only.
  reset_options();
  // Both are set by hand first, as otherwise the clearing could not be seen.
  opt_efi_spare = 1;
  opt_nochunk = 1;
  parse_boot_options("efi=");
  EXPECT_TRUE(flags() == initial);
  EXPECT_EQ(efi_spare_flag_is_clear(), 1);

  // Only the first 1023 bytes of a text are parsed.
  reset_options();
  // 1018 x's and a space take 1019 bytes, so "quiet" ends at byte 1024. The cut after 1023 leaves
  // "quie", which matches no option, and the level stays 7.
  std::string long_line = std::string(1018, 'x') + " quiet";
  parse_boot_options(long_line.c_str());
  EXPECT_EQ(stub_log_level, 7);
  // A null text counts as success and leaves no allocation behind.
  EXPECT_EQ(parse_boot_options(nullptr), efi::EFI_SUCCESS);
  EXPECT_TRUE(fw.pool_blocks().empty());
}

TEST_F(Cmdline, VideoEfifbReachesTheGraphicsOption) {
  parse_boot_options("video=efifb:mode=2");
  EXPECT_EQ(graphics_request.kind, request_mode);
  EXPECT_EQ(graphics_request.mode_or_width, 2u);
  // Drops the mode request made above; otherwise request_none could not be expected after the next
  // line.
  reset_options();
  parse_boot_options("video=vesafb:auto video video=efifb");
  // Another driver's name, a video without a value and efifb without a colon and option all leave
  // the request untouched.
  EXPECT_EQ(graphics_request.kind, request_none);
  parse_boot_options("video=efifb:list");
  EXPECT_EQ(graphics_request.kind, request_list);
}

TEST(SplitNextParam, SingleParameters) {
  struct Case {
    const char* text;
    const char* name;
    const char* value;  // nullptr: none
  };
  // The first '=' after the first character splits name from value, so "=b" is all name and "a==b"
  // has the value "=b". Quotes are dropped at the start of the parameter or value and at the end
  // of the parameter, but stay elsewhere: in "\"x y\"=z" the closing quote remains part of the
  // name.
  const Case cases[] = {
      {"a=b", "a", "b"},
      {"a=", "a", ""},
      {"=b", "=b", nullptr},
      {"a==b", "a", "=b"},
      {"a=\"x y\"", "a", "x y"},
      {"\"a=x y\"", "a", "x y"},
      {"a\"x y\"z", "a\"x y\"z", nullptr},
      {"\"x y\"=z", "x y\"", "z"},
      {"a=\"b", "a", "b"},
      {"\"", "", nullptr},
  };
  for (const Case& c : cases) {
    // An unclosed quote runs to the end of the text, so an appended " next" would become part of
    // the value: a="b would give "b next". Only balanced cases can check where the following
    // parameter starts.
    const bool balanced = std::count(c.text, c.text + strlen(c.text), '"') % 2 == 0;
    std::string buf = std::string(c.text) + (balanced ? " next" : "");
    char* param;
    char* val;
    char* rest = split_next_param(buf.data(), &param, &val);
    EXPECT_STREQ(param, c.name) << c.text;
    if (c.value)
      EXPECT_STREQ(val, c.value) << c.text;
    else
      EXPECT_EQ(val, nullptr) << c.text;
    EXPECT_STREQ(rest, balanced ? "next" : "") << c.text;
  }
}

// An item has to equal the name from comma to comma. Blanks are not trimmed, so " debug" differs
// from "debug", and empty items are passed over.
TEST(OptionListHas, WholeItemsOnly) {
  EXPECT_EQ(option_list_has("a,debug,b", "debug"), 1);
  EXPECT_EQ(option_list_has("debug", "debug"), 1);
  EXPECT_EQ(option_list_has("debug2,xdebug", "debug"), 0);
  EXPECT_EQ(option_list_has(" debug", "debug"), 0);
  EXPECT_EQ(option_list_has("", "debug"), 0);
  EXPECT_EQ(option_list_has(",,debug", "debug"), 1);
}

TEST(NumberReaders, ListsRangesAndSizes) {
  int32_t v[8] = {};
  char text[] = "1-3,5";
  char* end = read_int_list(text, 8, v);
  EXPECT_EQ(v[0], 4);
  EXPECT_EQ(std::vector<int32_t>(v + 1, v + 5), (std::vector<int32_t>{1, 2, 3, 5}));
  EXPECT_EQ(*end, 0);

  char text2[] = "0x10,010,-4";
  read_int_list(text2, 8, v);
  EXPECT_EQ(v[0], 3);
  EXPECT_EQ(std::vector<int32_t>(v + 1, v + 4), (std::vector<int32_t>{16, 8, -4}));

  int32_t small[3] = {};
  char text3[] = "7,8,9,10";
  read_int_list(text3, 3, small);
  EXPECT_EQ(small[1], 7);
  EXPECT_EQ(small[2], 8);

  // Ranges wider than the slots: stored only as far as they reach, counted
  // no further, and read without a loop over the whole range.
  struct Range {
    const char* text;
    int32_t capacity;
    std::vector<int32_t> values;  // values[0] and on
    const char* rest;             // where reading stopped
  } ranges[] = {
      {"0-2147483647", 2, {1, 0}, "2147483647"},
      {"0-2147483647,4", 4, {3, 0, 1, 2}, "2147483647,4"},
      {"-2147483648-2147483647", 3, {2, INT32_MIN, INT32_MIN + 1}, "2147483647"},
      {"2147483646-2147483647,-5", 8, {3, 2147483646, 2147483647, -5}, ""},
      {"5-5", 4, {1, 5}, ""},
      {"1-3", 3, {2, 1, 2}, "3"},
      // Without a capacity only the count is kept, at most INT32_MAX.
      {"0-2147483647", 0, {INT32_MAX}, ""},
      {"-2147483648-2147483647", 0, {INT32_MAX}, ""},
      {"10-20,30", 0, {12}, ""},
  };
  for (const Range& r : ranges) {
    SCOPED_TRACE(r.text);
    std::vector<int32_t> got(r.values.size() + 2, 0x5a5a5a5a);
    std::string copy = r.text;
    char* stop = read_int_list(copy.data(), r.capacity, got.data());
    EXPECT_EQ(std::vector<int32_t>(got.begin(), got.begin() + r.values.size()), r.values);
    // Nothing stored at or beyond the capacity.
    for (size_t i = std::max<size_t>(r.capacity, r.values.size()); i < got.size(); ++i) EXPECT_EQ(got[i], 0x5a5a5a5a);
    EXPECT_STREQ(stop, r.rest);
  }

  char* e;
  EXPECT_EQ(parse_size_with_suffix("4k", &e), 4096u);
  EXPECT_EQ(*e, 0);
  EXPECT_EQ(parse_size_with_suffix("1G", nullptr), 1ull << 30);
  EXPECT_EQ(parse_size_with_suffix("12x", &e), 12u);
  EXPECT_EQ(*e, 'x');

  char item[] = "-x";
  char* cursor = item;
  int32_t value = 99;
  EXPECT_EQ(read_int_item(&cursor, &value), 0);
  EXPECT_EQ(*cursor, 'x');
  EXPECT_EQ(value, 99);
}

}  // namespace
