// Graphics output choice, mode selection for each request kind, the mode
// listing with its pause, and the exact display record, under the fake
// firmware with fake graphics outputs.
#include "uefi/graphics.h"

#include <cstring>

#include "doubles.h"
#include "uefi/efi/graphics_output.h"
#include "uefi/graphics_option.h"

graphics_request_record graphics_request;  // parse_efifb_option is not linked here

namespace {

using namespace prep;
using efi::EFI_GRAPHICS_OUTPUT_MODE_INFORMATION;
using Info = EFI_GRAPHICS_OUTPUT_MODE_INFORMATION;

// A stride of 0 stands for "same as the width". With rgb(1024, 768, 1280) each scan line has 256
// pixels of padding.
Info rgb(uint32_t w, uint32_t h, uint32_t stride = 0) { return {0, w, h, 0, {}, stride ? stride : w}; }
Info bgr(uint32_t w, uint32_t h) { return {0, w, h, 1, {}, w}; }
Info bitmask(uint32_t w, uint32_t h, efi::EFI_PIXEL_BITMASK m) { return {0, w, h, 2, m, w}; }
// Pixel format 3 offers no linear framebuffer, so the tests treat such a mode as unusable.
Info blt(uint32_t w, uint32_t h) { return {0, w, h, 3, {}, 0}; }
// Red takes bits 11 to 15, green 5 to 10 and blue 0 to 4, which makes 16 bits per pixel.
constexpr efi::EFI_PIXEL_BITMASK k565 = {0xf800, 0x07e0, 0x001f, 0};

// A graphics output with a list of modes; QueryMode hands out pool blocks
// as firmware does, SetMode switches the current one.
struct Gop {
  // proto must stay the first member, because QueryMode and SetMode cast the protocol pointer back
  // to Gop. It also holds the address of this object's mode, so a copied Gop would still point
  // into the original.
  efi::EFI_GRAPHICS_OUTPUT_PROTOCOL proto{&QueryMode, &SetMode, nullptr, &mode};
  efi::EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode{};
  Info info{};
  std::vector<Info> modes;
  std::vector<uint32_t> unqueryable;
  std::vector<uint32_t> set_calls;
  efi::EFI_STATUS set_status = efi::EFI_SUCCESS;

  // current must be a valid index into the list, because switch_to does not check it.
  Gop(std::vector<Info> m, uint32_t current, uint64_t fb = 0x98000000) : modes(std::move(m)) {
    mode.MaxMode = static_cast<uint32_t>(modes.size());
    mode.Info = &info;
    mode.SizeOfInfo = sizeof(Info);
    mode.FrameBufferBase = fb;
    switch_to(current);
  }
  void switch_to(uint32_t n) {
    mode.Mode = n;
    // Overwrites the one info block instead of moving mode.Info, so a pointer read from the
    // protocol earlier shows the new mode too.
    info = modes[n];
  }
  static efi::EFI_STATUS QueryMode(efi::EFI_GRAPHICS_OUTPUT_PROTOCOL* self, uint32_t n, efi::UINTN* size, Info** out) {
    auto* g = reinterpret_cast<Gop*>(self);
    return fake::current().serve("Gop.QueryMode", {n}, [&](fake::Call&) {
      // Fails before any allocation, so a refused query leaves the caller nothing to free.
      if (n >= g->modes.size() || std::count(g->unqueryable.begin(), g->unqueryable.end(), n))
        return efi::EFI_DEVICE_ERROR;
      void* p = nullptr;
      // The block comes from the fake firmware's pool, so one that the caller forgets to free
      // shows up in expect_no_leak.
      fake::current().bs()->AllocatePool(efi::EfiBootServicesData, sizeof(Info), &p);
      std::memcpy(p, &g->modes[n], sizeof(Info));
      *out = static_cast<Info*>(p);
      *size = sizeof(Info);
      return efi::EFI_SUCCESS;
    });
  }
  static efi::EFI_STATUS SetMode(efi::EFI_GRAPHICS_OUTPUT_PROTOCOL* self, uint32_t n) {
    auto* g = reinterpret_cast<Gop*>(self);
    return fake::current().serve("Gop.SetMode", {n}, [&](fake::Call&) {
      // Noted before the status is looked at, so set_calls also holds attempts that fail.
      g->set_calls.push_back(n);
      if (g->set_status != efi::EFI_SUCCESS) return g->set_status;
      g->switch_to(n);
      return efi::EFI_SUCCESS;
    });
  }
};

class GraphicsTest : public PrepTest {
 public:
  GraphicsTest() { graphics_request = {}; }

  efi::EFI_HANDLE add(Gop& g, bool console = false) {
    efi::EFI_HANDLE h = fw.new_handle();
    // Only the address of g is installed, so g must outlive its use through the handle. Tests that
    // build a Gop inside a loop uninstall it at the end of each pass.
    fw.install_protocol(h, efi::EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &g);
    // A tag protocol: installed with no interface, as firmware does.
    if (console) fw.install_protocol(h, efi::EFI_CONSOLE_OUT_DEVICE_GUID, nullptr);
    return h;
  }

  // The boot sequence's probe, then the step; the record as installed.
  efi::EFI_STATUS select() {
    efi::UINTN size = 0;
    // With no buffer, LocateHandle only reports how many bytes the handles need. That size is then
    // passed to the step, which needs at least one output to be installed already.
    EXPECT_EQ(fw.bs()->LocateHandle(efi::ByProtocol, &efi::EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &size, nullptr),
              efi::EFI_BUFFER_TOO_SMALL);
    record = new_display_info_table();
    EXPECT_NE(record, nullptr);
    // Counted after the record is allocated, so the record itself is not taken for a leak.
    pools_before = fw.pool_blocks().size();
    // Drops the calls made by the probe and the record setup, so later counts cover the step
    // alone.
    fw.clear_log();
    return select_and_record_gop_mode(record, &efi::EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, size);
  }
  // Every temporary block (handle buffer, mode information) was released.
  void expect_no_leak() const { EXPECT_EQ(fw.pool_blocks().size(), pools_before); }
  const uint8_t* bytes() const { return reinterpret_cast<const uint8_t*>(record); }

  display_info_record* record = nullptr;
  size_t pools_before = 0;
};

TEST(PixelBits, MasksGivePositionsSizesAndDepth) {
  // The size runs from the lowest set bit to the highest, gaps included: 0x0f0f starts at bit 0
  // and ends at bit 11, giving 12, and 0x80000001 gives 32. An empty mask gives 0 for both values.
  struct {
    uint32_t mask;
    uint8_t pos, size;
  } masks[] = {{0, 0, 0}, {0xf800, 11, 5}, {0x07e0, 5, 6}, {0x1f, 0, 5}, {0xff000000, 24, 8}, {0x80000001, 0, 32},
               {0x0f0f, 0, 12}};  // clear bits inside the mask count
  for (const auto& m : masks) {
    // The 0xaa filler shows that both outputs are written, even for a mask of 0.
    uint8_t pos = 0xaa, size = 0xaa;
    mask_to_pos_size(m.mask, &pos, &size);
    EXPECT_EQ(pos, m.pos) << std::hex << m.mask;
    EXPECT_EQ(size, m.size) << std::hex << m.mask;
  }
  EXPECT_EQ(bits_per_pixel_of(2, &k565), 16u);
  // The highest bit in use is 23, so the depth is 24 although only eight bits are set.
  const efi::EFI_PIXEL_BITMASK gap = {0xf00000, 0, 0x0f, 0};  // missing bits between masks count
  EXPECT_EQ(bits_per_pixel_of(2, &gap), 24u);
  const efi::EFI_PIXEL_BITMASK none = {};
  EXPECT_EQ(bits_per_pixel_of(2, &none), 0u);
  // Formats other than 2 ignore the masks and count as 32 bits, even values outside the known
  // range.
  for (int32_t format : {0, 1, 3, 7, -1}) EXPECT_EQ(bits_per_pixel_of(format, &k565), 32u);
}

TEST_F(GraphicsTest, ConsoleTaggedOutputIsPreferredOverTheFirst) {
  Gop first({rgb(640, 480)}, 0, 0x91000000), second({rgb(800, 600)}, 0, 0x92000000);
  // The tagged output is added second, so simply taking the first handle would give a width of 640
  // and fail below.
  add(first);
  add(second, true);
  ASSERT_EQ(select(), efi::EFI_SUCCESS);
  EXPECT_EQ(record->width, 800);
  EXPECT_EQ(record->base_low, 0x92000000u);
  expect_no_leak();
}

TEST_F(GraphicsTest, WithoutConsoleTagTheFirstUsableOutputIsChosen) {
  Gop unusable({blt(1280, 800)}, 0), broken({rgb(1920, 1080)}, 0), first({bgr(1024, 768)}, 0, 0x91000000),
      second({rgb(800, 600)}, 0);
  add(unusable, true);  // tagged, but its current mode has no framebuffer
  // Static so that the predicate below can read it without a capture.
  static efi::EFI_HANDLE broken_handle;
  broken_handle = add(broken, true);  // its protocol cannot be opened
  fw.fail_when(
      "HandleProtocol",
      [](const fake::Call& c) {
        // Only the graphics protocol fails on this handle, so its console tag can still be found.
        // The tag alone must not get the output chosen.
        return c.args[0] == addr(broken_handle) && efi::guid_equal(c.guid, efi::EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID);
      },
      efi::EFI_UNSUPPORTED);
  add(first);
  add(second);
  ASSERT_EQ(select(), efi::EFI_SUCCESS);
  // The widths differ to show which output won: 1280 has no framebuffer, 1920 can't be opened,
  // 1024 is the first usable one and 800 the second.
  EXPECT_EQ(record->width, 1024);
  EXPECT_EQ(record->base_low, 0x91000000u);
}

TEST_F(GraphicsTest, NoUsableOutputIsNotFound) {
  Gop a({blt(1280, 800)}, 0), b({blt(800, 600)}, 0);
  add(a);
  add(b);
  EXPECT_EQ(select(), efi::EFI_NOT_FOUND);
  expect_no_leak();
  EXPECT_EQ(record->display_type, 0);  // untouched: still all zero
  EXPECT_TRUE(messages.empty());
}

TEST_F(GraphicsTest, FirmwareFailuresBeforeTheChoice) {
  Gop g({rgb(800, 600)}, 0);
  add(g);
  // The handle buffer (the record itself is EfiACPIReclaimMemory).
  fw.fail_when("AllocatePool", [](const fake::Call& c) { return c.args[0] == efi::EfiLoaderData; },
               efi::EFI_OUT_OF_RESOURCES, 1);
  EXPECT_EQ(select(), efi::EFI_OUT_OF_RESOURCES);
  // The probe in select() did call LocateHandle, but the log was cleared after it, so 0 means the
  // step stopped at the failed allocation.
  EXPECT_EQ(fw.count("LocateHandle"), 0);
  fw.fail("LocateHandle", efi::EFI_DEVICE_ERROR);
  // Called directly, because the probe in select() would run into the LocateHandle failure itself.
  EXPECT_EQ(select_and_record_gop_mode(record, &efi::EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, 4), efi::EFI_DEVICE_ERROR);
  EXPECT_EQ(fw.count("FreePool"), 1);  // the handle buffer
  EXPECT_TRUE(messages.empty());
}

// A firmware that reports more bytes than the buffer holds: only the
// buffer's own handles are looked at.
TEST_F(GraphicsTest, HandleCountIsBoundedByTheBuffer) {
  Gop blt_only({blt(800, 600)}, 0), usable_one({rgb(640, 480)}, 0);
  add(blt_only);
  add(usable_one);
  // Static because the replacement is a plain function pointer, and a lambda with captures can't
  // become one.
  static decltype(efi::EFI_BOOT_SERVICES::LocateHandle) real_locate;
  real_locate = fw.bs()->LocateHandle;
  fw.bs()->LocateHandle = [](efi::EFI_LOCATE_SEARCH_TYPE type, const efi::EFI_GUID* g, void* key, efi::UINTN* size,
                             efi::EFI_HANDLE* buf) {
    const efi::EFI_STATUS s = real_locate(type, g, key, size, buf);
    // Only a successful call is inflated. The size probe ends in EFI_BUFFER_TOO_SMALL and stays
    // exact, so the step still gets a buffer for two handles and then hears of 64 bytes too many.
    if (s == efi::EFI_SUCCESS) *size += 64;
    return s;
  };
  ASSERT_EQ(select(), efi::EFI_SUCCESS);
  EXPECT_EQ(record->width, 640);
  // Each handle: its graphics output, and the tag of the usable one.
  EXPECT_EQ(fw.count("HandleProtocol"), 3);
}

TEST_F(GraphicsTest, RecordOfAnRgbModeWithWideScanLines) {
  Gop g({rgb(1024, 768, 1280)}, 0, 0x98000000);
  add(g);
  ASSERT_EQ(select(), efi::EFI_SUCCESS);
  uint8_t expected[64] = {};
  expected[0x0f] = 0x70;
  auto put16 = [&](int off, uint16_t v) { std::memcpy(expected + off, &v, 2); };
  // memcpy is needed here because an offset such as 0x36 is not aligned for a 32-bit store.
  auto put32 = [&](int off, uint32_t v) { std::memcpy(expected + off, &v, 4); };
  put16(0x12, 1024);
  put16(0x14, 768);
  put16(0x16, 32);
  put32(0x18, 0x98000000);
  // Sizes follow the stride, not the width: a line is 1280 * 4 = 5120 bytes and the frame 5120 *
  // 768 = 3932160.
  put32(0x1c, 1280 * 4 * 768);
  put16(0x24, 1280 * 4);
  // Size and position pairs for red, green, blue and reserved, so red is 8 bits at bit 0 and blue
  // 8 bits at bit 16.
  const uint8_t channels[8] = {8, 0, 8, 8, 8, 16, 8, 24};
  std::memcpy(expected + 0x26, channels, 8);
  put16(0x32, 1);
  put32(0x36, 1);
  // Compares the full 64 bytes, so a field not set above must be zero in the record as well.
  EXPECT_EQ(0, std::memcmp(bytes(), expected, 64));
  expect_no_leak();
}

TEST_F(GraphicsTest, RecordChannelsByPixelFormat) {
  struct {
    Info mode;
    uint8_t channels[8];  // red size/pos, green, blue, reserved
    uint16_t depth, line_length;
  } cases[] = {
      {bgr(800, 600), {8, 16, 8, 8, 8, 0, 8, 24}, 32, 3200},
      {bitmask(800, 600, k565), {5, 11, 6, 5, 5, 0, 0, 0}, 16, 1600},
      {bitmask(640, 480, {0xff0000, 0xff00, 0xff, 0xff000000}), {8, 16, 8, 8, 8, 0, 8, 24}, 32, 2560},
  };
  for (const auto& c : cases) {
    Gop g({c.mode}, 0);
    efi::EFI_HANDLE h = add(g);
    ASSERT_EQ(select(), efi::EFI_SUCCESS);
    EXPECT_EQ(0, std::memcmp(bytes() + 0x26, c.channels, 8));
    EXPECT_EQ(record->depth, c.depth);
    EXPECT_EQ(record->line_length, c.line_length);
    // Widened to 32 bits, as the product doesn't fit in 16: 3200 * 600 is 1920000.
    EXPECT_EQ(record->frame_size, uint32_t{c.line_length} * c.mode.VerticalResolution);
    // g goes away at the end of this pass, and a handle left behind would offer the next select()
    // a dead output.
    fw.uninstall_protocol(h, efi::EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID);
  }
}

TEST_F(GraphicsTest, FramebufferAbove4GiBSetsTheHighWordAndItsFlag) {
  // The base is 4 GiB plus 0x8000, so it splits into a low word of 0x8000 and a high word of 1.
  Gop g({rgb(800, 600)}, 0, 0x100008000ull);
  add(g);
  ASSERT_EQ(select(), efi::EFI_SUCCESS);
  EXPECT_EQ(record->base_low, 0x8000u);
  EXPECT_EQ(record->base_high, 1u);
  EXPECT_EQ(record->flags, 3u);
}

// Tests refer to these modes by index. Modes 1, 2 and 4 share a resolution and differ only in
// pixel format, 0 is smaller, and 3 is the largest but has no framebuffer.
const std::vector<Info> kModes = {rgb(800, 600), bgr(1024, 768), rgb(1024, 768), blt(1920, 1080),
                                  bitmask(1024, 768, k565)};

TEST_F(GraphicsTest, ModeRequests) {
  struct Case {
    const char* what;
    uint32_t current, requested;
    std::vector<uint32_t> unqueryable;
    std::vector<uint32_t> set;
    // In these texts \001 is one character and the 3 after it a plain digit, since an octal escape
    // ends after three digits.
    const char* message;  // nullptr: none
  } cases[] = {
      {"current mode", 2, 2, {}, {}, nullptr},
      {"another usable mode", 0, 4, {}, {4}, nullptr},
      {"mode equal to MaxMode", 0, 5, {}, {}, "\0013ERROR: Requested mode is invalid\n"},
      {"far beyond MaxMode", 0, 0xffffffff, {}, {}, "\0013ERROR: Requested mode is invalid\n"},
      {"mode information unavailable", 0, 1, {1}, {}, "\0013ERROR: Couldn't get mode information\n"},
      {"framebuffer-less mode", 0, 3, {}, {}, "\0013ERROR: Invalid PixelFormat\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    messages.clear();
    Gop g(kModes, c.current);
    g.unqueryable = c.unqueryable;
    efi::EFI_HANDLE h = add(g);
    graphics_request = {request_mode, c.requested, 0, 0, 0};
    // A refused request is not an error for the step: it logs a message, leaves the mode alone and
    // still fills in the record.
    ASSERT_EQ(select(), efi::EFI_SUCCESS);
    EXPECT_EQ(g.set_calls, c.set);
    EXPECT_EQ(messages, c.message ? std::vector<std::string>{c.message} : std::vector<std::string>{});
    // g.info follows SetMode, so this expects the new mode after a switch and the old one after a
    // refusal.
    EXPECT_EQ(record->width, g.info.HorizontalResolution);
    expect_no_leak();
    fw.uninstall_protocol(h, efi::EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID);
  }
}

TEST_F(GraphicsTest, ResolutionRequests) {
  struct Case {
    const char* what;
    uint32_t current, width, height;
    // Here -1 accepts any pixel format, and a depth of 0 below accepts any depth. Asking for
    // format 0 skips mode 1, which is bgr, and lands on mode 2.
    int32_t format;
    uint8_t depth;
    std::vector<uint32_t> set;
    bool not_found;
  } cases[] = {
      {"current matches, others too", 1, 1024, 768, -1, 0, {}, false},
      {"lowest other match", 0, 1024, 768, -1, 0, {1}, false},
      {"format rgb", 0, 1024, 768, 0, 0, {2}, false},
      {"depth 16 (bit mask)", 0, 1024, 768, -1, 16, {4}, false},
      {"framebuffer-less never matches", 0, 1920, 1080, -1, 0, {}, true},
      {"nothing matches", 0, 1280, 1024, -1, 0, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    messages.clear();
    Gop g(kModes, c.current);
    efi::EFI_HANDLE h = add(g);
    graphics_request = {request_resolution, c.width, c.height, c.format, c.depth};
    ASSERT_EQ(select(), efi::EFI_SUCCESS);
    // An empty list also proves that a current mode that matches is kept without a needless
    // SetMode, even when other modes match too.
    EXPECT_EQ(g.set_calls, c.set);
    EXPECT_EQ(messages, c.not_found ? std::vector<std::string>{"\0013ERROR: Couldn't find requested mode\n"}
                                    : std::vector<std::string>{});
    expect_no_leak();
    fw.uninstall_protocol(h, efi::EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID);
  }
}

// Area is compared first and depth only breaks a tie. In the first case modes 1 and 2 both cover
// 1920 * 1080 = 2073600 pixels, against 786432 for the current one, and mode 2 wins with 32 bits
// over 16.
TEST_F(GraphicsTest, AutoPicksTheLargestAreaThenTheDeepest) {
  struct Case {
    std::vector<Info> modes;
    uint32_t current;
    std::vector<uint32_t> set;
  } cases[] = {
      {{rgb(1024, 768), bitmask(1920, 1080, k565), rgb(1920, 1080)}, 0, {2}},
      {{rgb(1024, 768), rgb(1920, 1080), bitmask(1920, 1080, k565)}, 0, {1}},
      {{bgr(1024, 768), rgb(1024, 768), rgb(800, 600)}, 0, {}},      // same area and depth: current stays
      {{rgb(800, 600), rgb(1024, 768), bgr(1024, 768)}, 0, {1}},     // the earlier of equals
      {{blt(4096, 4096), rgb(800, 600)}, 1, {}},                      // unusable modes never win
      {{bitmask(1024, 768, k565), rgb(640, 480), rgb(1024, 768)}, 0, {2}},  // deeper at the same area
  };
  for (const Case& c : cases) {
    Gop g(c.modes, c.current);
    efi::EFI_HANDLE h = add(g);
    graphics_request = {request_auto, 0, 0, 0, 0};
    ASSERT_EQ(select(), efi::EFI_SUCCESS);
    EXPECT_EQ(g.set_calls, c.set);
    expect_no_leak();
    fw.uninstall_protocol(h, efi::EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID);
  }
}

TEST_F(GraphicsTest, FailedSetModeStillRecordsTheCurrentMode) {
  Gop g(kModes, 0);
  g.set_status = efi::EFI_DEVICE_ERROR;
  add(g);
  graphics_request = {request_mode, 2, 0, 0, 0};
  ASSERT_EQ(select(), efi::EFI_SUCCESS);
  // The attempt was made once and not retried. The fake didn't switch, so the record below shows
  // the 800 pixels of mode 0.
  EXPECT_EQ(g.set_calls, (std::vector<uint32_t>{2}));
  EXPECT_EQ(messages, (std::vector<std::string>{"\0013ERROR: Failed to set requested mode\n"}));
  EXPECT_EQ(record->width, 800);
}

// The shared base for the listing tests, without a line for mode 2 and without the * of the
// current mode. The range ends at 4 because MaxMode is 5.
const std::vector<std::string> kListing = {
    "Available graphics modes are 0-4\n",
    "  * = current mode\n  - = unusable mode\n",
    "Mode   0   : Resolution 800x600-rgb\n",
    "Mode   1   : Resolution 1024x768-bgr\n",
    "Mode   3  -: Resolution 1920x1080-blt\n",
    "Mode   4   : Resolution 1024x768-16\n",
    "\nPress any key to continue (or wait 10 seconds)\n",
};

TEST_F(GraphicsTest, ListPrintsEveryAnsweredModeAndWaitsForAKey) {
  Gop g(kModes, 1);
  g.unqueryable = {2};  // no line for it
  add(g);
  fw.push_key(0, u'x', 20000000);  // two seconds in
  graphics_request = {request_list, 0, 0, 0, 0};
  ASSERT_EQ(select(), efi::EFI_SUCCESS);
  std::vector<std::string> expected = kListing;
  // Entry 3 is the line of mode 1, after two header lines and mode 0.
  expected[3] = "Mode   1 * : Resolution 1024x768-bgr\n";
  EXPECT_EQ(messages, expected);
  EXPECT_EQ(fw.now_100ns, 20000000u);  // the key ended the pause
  EXPECT_TRUE(g.set_calls.empty());
  EXPECT_EQ(record->width, 1024);
  EXPECT_EQ(fw.count("CloseEvent"), 1);
  expect_no_leak();
}

TEST_F(GraphicsTest, ListWithoutKeyWaitsTenSeconds) {
  Gop g(kModes, 0);
  add(g);
  graphics_request = {request_list, 0, 0, 0, 0};
  ASSERT_EQ(select(), efi::EFI_SUCCESS);
  // The base has seven entries, and the line for mode 2 makes eight.
  EXPECT_EQ(messages.size(), kListing.size() + 1);  // every mode answers here
  // The fake clock counts units of 100 ns, so 100000000 is ten seconds. They pass on a timer
  // event, not in Stall.
  EXPECT_EQ(fw.now_100ns, 100000000u);
  EXPECT_EQ(fw.count("Stall"), 0);
}

TEST_F(GraphicsTest, ListWithoutConsoleInputStallsTenSeconds) {
  Gop g(kModes, 0);
  add(g);
  // With no input to wait on, the pause has to fall back to a plain Stall.
  fw.st()->ConIn = nullptr;
  graphics_request = {request_list, 0, 0, 0, 0};
  ASSERT_EQ(select(), efi::EFI_SUCCESS);
  EXPECT_EQ(messages.back(), "\0013ERROR: Unable to read key, continuing in 10 seconds\n");
  ASSERT_EQ(fw.count("Stall"), 1);
  // Stall takes microseconds, so ten seconds is 10000000 here, a tenth of the figure in 100 ns
  // units.
  EXPECT_EQ(fw.last("Stall")->args[0], 10000000u);
  EXPECT_EQ(fw.count("CreateEvent"), 0);
}

TEST_F(GraphicsTest, WaitKeyOrTimeout) {
  efi::EFI_INPUT_KEY key{};
  fw.push_key(0, u'q', 5000);
  // The timeout is in microseconds: 1000000 is one second, which SetTimer receives as 10000000
  // units of 100 ns. The key arrives at 5000 units, well before that.
  EXPECT_EQ(wait_key_or_timeout(1000000, &key), efi::EFI_SUCCESS);
  EXPECT_EQ(key.UnicodeChar, u'q');
  EXPECT_EQ(fw.now_100ns, 5000u);
  ASSERT_NE(fw.last("SetTimer"), nullptr);
  EXPECT_EQ(fw.last("SetTimer")->args[2], 10000000u);  // 100 ns units, relative
  EXPECT_EQ(fw.last("SetTimer")->args[1], efi::TimerRelative);

  // No key is queued, so the whole 300 microseconds pass and the clock moves on by 3000 units.
  EXPECT_EQ(wait_key_or_timeout(300, &key), efi::EFI_TIMEOUT);
  EXPECT_EQ(fw.now_100ns, 5000u + 3000);

  fw.fail("ReadKeyStroke", efi::EFI_DEVICE_ERROR);
  // The key is ready at once, so the wait ends through the key and the failed read is what the
  // caller gets back.
  fw.push_key(0, u'z', 0);
  EXPECT_EQ(wait_key_or_timeout(300, &key), efi::EFI_DEVICE_ERROR);
  fw.fail("SetTimer", efi::EFI_INVALID_PARAMETER);
  EXPECT_EQ(wait_key_or_timeout(300, &key), efi::EFI_INVALID_PARAMETER);
  // One close for each call so far: the key, the timeout, the failed read and the failed SetTimer.
  EXPECT_EQ(fw.count("CloseEvent"), 4);  // the timer never outlives a call
  fw.fail("CreateEvent", efi::EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(wait_key_or_timeout(300, &key), efi::EFI_OUT_OF_RESOURCES);
  // Still 4, as no event was created and there is nothing to close.
  EXPECT_EQ(fw.count("CloseEvent"), 4);
  fw.st()->ConIn = nullptr;
  EXPECT_EQ(wait_key_or_timeout(300, &key), efi::EFI_UNSUPPORTED);
}

TEST_F(GraphicsTest, DisplayTableIsInstalledZeroAndDroppedAgain) {
  display_info_record* r = new_display_info_table();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(fw.config_table(ORVEK_DISPLAY_INFO_CONFIG_GUID), r);
  // This memory type is kept when boot services end, so the kernel can still read the record.
  EXPECT_EQ(fw.pool_block(r)->memory_type, efi::EfiACPIReclaimMemory);
  EXPECT_EQ(std::count(reinterpret_cast<uint8_t*>(r), reinterpret_cast<uint8_t*>(r) + 64, 0), 64);
  drop_display_info_table(r);
  EXPECT_EQ(fw.config_table(ORVEK_DISPLAY_INFO_CONFIG_GUID), nullptr);
  EXPECT_TRUE(fw.pool_blocks().empty());
  drop_display_info_table(nullptr);
  // The count is still 1 from dropping r, so dropping null freed nothing.
  EXPECT_EQ(fw.count("FreePool"), 1);

  // The first AllocatePool was the one for r, so the second belongs to the call below.
  fw.fail_nth("AllocatePool", 2, efi::EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(new_display_info_table(), nullptr);
  // Now the allocation works and the installation fails, so the function must free its own record
  // before it returns null.
  fw.fail("InstallConfigurationTable", efi::EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(new_display_info_table(), nullptr);
  EXPECT_TRUE(fw.pool_blocks().empty());  // the refused record was freed
}

}  // namespace
