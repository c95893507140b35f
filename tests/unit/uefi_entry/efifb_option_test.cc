// The grammar of video=efifb:<items>.
#include <gtest/gtest.h>

#include <vector>

#include "uefi/graphics_option.h"

namespace {

// mode_or_width is one slot with two uses, the number of mode= and the width of a resolution.
// format is -1 when a resolution names no pixel order, 0 for rgb and 1 for bgr; without a
// resolution it keeps the 0 of the cleared record.
struct Want {
  uint32_t kind, mode_or_width, height;
  int32_t format;
  uint8_t depth;
};

void expect(const Want& w, const char* what) {
  EXPECT_EQ(graphics_request.kind, w.kind) << what;
  EXPECT_EQ(graphics_request.mode_or_width, w.mode_or_width) << what;
  EXPECT_EQ(graphics_request.height, w.height) << what;
  EXPECT_EQ(graphics_request.format, w.format) << what;
  EXPECT_EQ(graphics_request.depth, w.depth) << what;
}

TEST(EfifbOption, ItemsFromAFreshRecord) {
  struct Case {
    const char* text;
    Want want;
  };
  // A malformed item is skipped whole and the next one is still read; the last good item decides
  // the kind. An item writes just its own fields, so in "1024x768-bgr,mode=5" the 5 replaces the
  // width 1024 while 768 and bgr stay. A depth keeps its low eight bits: 264 - 256 = 8.
  const Case cases[] = {
      {"", {request_none, 0, 0, 0, 0}},
      {",,,", {request_none, 0, 0, 0, 0}},
      {"mode=0x1f", {request_mode, 31, 0, 0, 0}},
      {"mode=010", {request_mode, 8, 0, 0, 0}},
      {"mode=", {request_mode, 0, 0, 0, 0}},
      {"mode=3x", {request_none, 0, 0, 0, 0}},
      {"Mode=3", {request_none, 0, 0, 0, 0}},
      {"mode=4294967298", {request_mode, 2, 0, 0, 0}},  // low 32 bits
      {"1024x768", {request_resolution, 1024, 768, -1, 0}},
      {"1024x768-bgr", {request_resolution, 1024, 768, 1, 0}},
      {"1024x768-rgb", {request_resolution, 1024, 768, 0, 0}},
      {"1024x768-16", {request_resolution, 1024, 768, -1, 16}},
      {"1024x768-264", {request_resolution, 1024, 768, -1, 8}},
      {"1024X768", {request_none, 0, 0, 0, 0}},
      {"1024x768-rgbx", {request_none, 0, 0, 0, 0}},
      {"1024x", {request_none, 0, 0, 0, 0}},
      {"1024x768x", {request_none, 0, 0, 0, 0}},
      {"1024x768-", {request_none, 0, 0, 0, 0}},
      {"auto", {request_auto, 0, 0, 0, 0}},
      {"autox", {request_none, 0, 0, 0, 0}},
      {"list,", {request_list, 0, 0, 0, 0}},
      {"listing", {request_none, 0, 0, 0, 0}},
      {"junk,auto", {request_auto, 0, 0, 0, 0}},
      {"auto,mode=2", {request_mode, 2, 0, 0, 0}},
      {"800x600,auto", {request_auto, 800, 600, -1, 0}},
      {"1024x768-bgr,mode=5", {request_mode, 5, 768, 1, 0}},
  };
  for (const Case& c : cases) {
    // Parsing leaves the fields an item does not set, so without this reset a case would inherit
    // values from the one before.
    graphics_request = {};
    parse_efifb_option(c.text);
    expect(c.want, c.text);
  }
}

TEST(EfifbOption, ASecondOptionAppliesOnTopOfTheFirst) {
  graphics_request = {};
  parse_efifb_option("640x480-32");
  // "bogus" is skipped, and "list" changes the kind but leaves the resolution and depth from the
  // first call.
  parse_efifb_option("bogus,list");
  expect({request_list, 640, 480, -1, 32}, "two options");
  parse_efifb_option("");
  expect({request_list, 640, 480, -1, 32}, "empty leaves it");
}

}  // namespace
