// Tagged measurements into PCR 9.
#include <string.h>

#include "fake/tcg2.h"
#include "test_support.h"

namespace {

using Measure = StubTest;

// The event is an 18-byte packed header, a 4-byte id, a 4-byte data size and the text. "Orvek
// initrd" takes 13 bytes with its terminator, so 18 + 8 + 13 = 39. The second entry's 52 leaves 26
// bytes for its text.
TEST_F(Measure, EventLayoutForBothEntries) {
  fake::Tcg2 tpm;
  EXPECT_EQ(log_tagged_measurement(0x12345678, 0x1000, 0), efi::EFI_SUCCESS);
  EXPECT_EQ(log_tagged_measurement(0x9000, 3, 1), efi::EFI_SUCCESS);
  ASSERT_EQ(tpm.extends.size(), 2u);
  EXPECT_EQ(tpm.extends[0].data_address, 0x12345678u);
  EXPECT_EQ(tpm.extends[0].data_length, 0x1000u);
  EXPECT_EQ(tpm.extends[0].event.size(), 39u);
  EXPECT_EQ(tpm.extends[1].event.size(), 52u);

  const std::vector<uint8_t>& e = tpm.extends[0].event;
  uint32_t id, data_size;
  // Offset 18 is not a multiple of four, so the words are copied out instead of being read through
  // a pointer.
  memcpy(&id, &e[18], 4);
  memcpy(&data_size, &e[22], 4);
  EXPECT_EQ(id, 0x8f3b22ecu);
  EXPECT_EQ(data_size, 13u);
  EXPECT_EQ(memcmp(&e[26], "Orvek initrd", 13), 0);
  EXPECT_EQ(e[10], 9);  // PCR index
  EXPECT_EQ(e[14], 6);  // EV_EVENT_TAG

  // The event block was pool memory of exactly Size bytes, given back.
  auto pools = fw.calls_of("AllocatePool");
  ASSERT_EQ(pools.size(), 2u);
  EXPECT_EQ(pools[0]->args[0], efi::EfiLoaderData);
  EXPECT_EQ(pools[0]->args[1], 39u);
  EXPECT_TRUE(fw.pool_blocks().empty());
  EXPECT_TRUE(fw.conout_calls.empty());
}

TEST_F(Measure, FailuresWarnWithTheEventIndex) {
  // No TPM: nothing allocated, nothing printed.
  EXPECT_EQ(log_tagged_measurement(0x1000, 1, 0), efi::EFI_UNSUPPORTED);
  EXPECT_EQ(fw.count("AllocatePool"), 0);
  EXPECT_TRUE(fw.conout_calls.empty());

  // Created after the first call on purpose, since until then the firmware offers no TPM protocol.
  fake::Tcg2 tpm;
  fw.fail_nth("AllocatePool", 1, efi::EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(log_tagged_measurement(0x1000, 1, 0), efi::EFI_OUT_OF_RESOURCES);
  // The status is printed as a 32-bit EFI code: the top bit marks an error and the low part is its
  // number, 9 here and 7 for the device error below.
  EXPECT_EQ(fw.conout_utf8(), "EFI stub: WARNING: Failed to measure data for event 0: 0x80000009\r\n");

  fw.clear_conout();
  fw.fail("Tcg2.HashLogExtendEvent", efi::EFI_DEVICE_ERROR);
  EXPECT_EQ(log_tagged_measurement(0x1000, 1, 1), efi::EFI_DEVICE_ERROR);
  EXPECT_EQ(fw.conout_utf8(), "EFI stub: WARNING: Failed to measure data for event 1: 0x80000007\r\n");
  EXPECT_TRUE(fw.pool_blocks().empty());  // freed whatever the outcome
}

}  // namespace
