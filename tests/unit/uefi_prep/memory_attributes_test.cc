// Image region permissions through a fake memory-attribute protocol: the
// calls made, in order, for each answer the firmware can give.
#include "uefi/memory_attributes.h"

#include "doubles.h"
#include "uefi/efi/memory_attribute.h"

namespace {

using namespace prep;

struct MemAttr {
  // First member for the same reason as any protocol cast back to its owner: Get turns the
  // protocol pointer into a MemAttr pointer.
  efi::EFI_MEMORY_ATTRIBUTE_PROTOCOL proto{&Get, &Set, &Clear};
  // Zero describes a region that is writable and executable; EFI_MEMORY_XP describes one that is
  // not executable.
  uint64_t reported = 0;
  static efi::EFI_STATUS Get(efi::EFI_MEMORY_ATTRIBUTE_PROTOCOL* self, uint64_t base, uint64_t len, uint64_t* a) {
    return fake::current().serve("Mem.Get", {base, len}, [&](fake::Call&) {
      *a = reinterpret_cast<MemAttr*>(self)->reported;
      return efi::EFI_SUCCESS;
    });
  }
  // Set and Clear are logged but do not change the reported value, so each test picks the branch
  // through that field alone.
  static efi::EFI_STATUS Set(efi::EFI_MEMORY_ATTRIBUTE_PROTOCOL*, uint64_t base, uint64_t len, uint64_t a) {
    return fake::current().serve("Mem.Set", {base, len, a}, [](fake::Call&) { return efi::EFI_SUCCESS; });
  }
  static efi::EFI_STATUS Clear(efi::EFI_MEMORY_ATTRIBUTE_PROTOCOL*, uint64_t base, uint64_t len, uint64_t a) {
    return fake::current().serve("Mem.Clear", {base, len, a}, [](fake::Call&) { return efi::EFI_SUCCESS; });
  }
};

class MemoryAttributesTest : public PrepTest {
 public:
  void offer() { fw.install_protocol(fw.new_handle(), efi::EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, &mem); }
  // The protocol calls as "name base length [attributes]".
  std::vector<std::string> mem_calls() const {
    std::vector<std::string> out;
    for (const fake::Call& c : fw.calls()) {
      // Keeps the names that start with "Mem.", dropping other firmware calls such as the protocol
      // lookup.
      if (c.name.rfind("Mem.", 0) != 0) continue;
      std::string s = c.name;
      for (uint64_t a : c.args) s += " " + std::to_string(a);
      out.push_back(s);
    }
    return out;
  }
  MemAttr mem;
};

constexpr uint32_t kBase = 0x80100000, kRegion = 0x650000, kCode = 0x20000;
// The two equal numbers differ in meaning: the first is kCode, 0x20000 bytes, and the second is
// the attribute bit, which has the same value.
const std::string kSetRo = "Mem.Set 2148532224 131072 131072";  // base, code part, EFI_MEMORY_RO

TEST_F(MemoryAttributesTest, WithoutTheProtocolNothingHappens) {
  protect_image_regions(kBase, kRegion, kCode);
  EXPECT_TRUE(mem_calls().empty());
  EXPECT_TRUE(messages.empty());
}

// Read-only is set before execution is allowed, so the code part is at no point both writable and
// executable.
TEST_F(MemoryAttributesTest, RegionAlreadyNonExecutableOpensTheCodePart) {
  offer();
  mem.reported = efi::EFI_MEMORY_XP;
  protect_image_regions(kBase, kRegion, kCode);
  EXPECT_EQ(mem_calls(), (std::vector<std::string>{"Mem.Get 2148532224 6619136", kSetRo,
                                                   "Mem.Clear 2148532224 131072 16384"}));
  EXPECT_TRUE(messages.empty());
}

// The code part is executable already, so no clear follows. The rest starts at 2148532224 + 131072
// = 2148663296 and is 6619136 - 131072 = 6488064 bytes long.
TEST_F(MemoryAttributesTest, ExecutableRegionHasItsRestClosed) {
  offer();
  protect_image_regions(kBase, kRegion, kCode);
  EXPECT_EQ(mem_calls(), (std::vector<std::string>{"Mem.Get 2148532224 6619136", kSetRo,
                                                   "Mem.Set 2148663296 6488064 16384"}));
}

TEST_F(MemoryAttributesTest, EachFailureWarnsOnceAndStops) {
  struct Case {
    const char* call;
    // Needed to tell the two Mem.Set calls apart: the first makes the code read-only, the second
    // closes the data part.
    uint32_t nth;
    uint64_t reported;
    const char* message;
    // Includes the failing call itself, so a larger count would mean that work went on after the
    // failure.
    size_t calls;
  } cases[] = {
      {"Mem.Get", 1, 0, "\0014WARNING: Failed to retrieve memory attributes for image region: 0x80000003\n", 1},
      {"Mem.Set", 1, efi::EFI_MEMORY_XP, "\0014WARNING: Failed to remap code region read-only\n", 2},
      {"Mem.Clear", 1, efi::EFI_MEMORY_XP, "\0014WARNING: Failed to remap code region executable\n", 3},
      {"Mem.Set", 2, 0, "\0014WARNING: Failed to remap data region non-executable\n", 3},
  };
  offer();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    fw.clear_log();
    messages.clear();
    // Selects the path that reaches the failing call: EFI_MEMORY_XP leads to Mem.Clear, zero to
    // the second Mem.Set.
    mem.reported = c.reported;
    // Limited to one firing so that a rule from one row does not disturb the rows after it.
    fw.fail_nth(c.call, c.nth, efi::EFI_UNSUPPORTED).times = 1;
    protect_image_regions(kBase, kRegion, kCode);
    EXPECT_EQ(messages, (std::vector<std::string>{c.message}));
    EXPECT_EQ(mem_calls().size(), c.calls);
  }
}

}  // namespace
