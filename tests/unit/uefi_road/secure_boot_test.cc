// Secure-boot state from the three variables.
#include <gtest/gtest.h>

#include <optional>

#include "fake/firmware.h"
#include "uefi/secure_boot.h"
#include "uefi/stub.h"

namespace {

struct Var {
  std::vector<uint8_t> data;
  uint32_t attributes = efi::EFI_VARIABLE_BOOTSERVICE_ACCESS | efi::EFI_VARIABLE_RUNTIME_ACCESS;
};

struct Case {
  const char* what;
  std::optional<Var> secure_boot, setup_mode, mok;
  secure_boot_state expected;
  const char* message;  // printed, or nullptr for silence
};

TEST(SecureBoot, StatesFromTheVariables) {
  const Var one{{1}}, zero{{0}}, two{{2}};
  const Var mok_volatile{{1}, 6}, mok_nv{{1}, 7}, mok_long{{1, 0}, 6}, mok_zero{{0}, 6};
  const char* kOn = "EFI stub: UEFI Secure Boot is enabled.\r\n";
  const Case cases[] = {
      {"no SecureBoot", std::nullopt, one, std::nullopt, secure_boot_disabled, nullptr},
      {"SecureBoot 0", zero, zero, std::nullopt, secure_boot_disabled, nullptr},
      {"setup mode", one, one, std::nullopt, secure_boot_disabled, nullptr},
      {"on, no MOK", one, zero, std::nullopt, secure_boot_enabled, kOn},
      {"on, no SetupMode", one, std::nullopt, std::nullopt, secure_boot_enabled, kOn},
      {"SecureBoot 2 counts as on", two, zero, std::nullopt, secure_boot_enabled, kOn},
      {"SetupMode 2 is not setup mode", one, two, std::nullopt, secure_boot_enabled, kOn},
      {"shim off, volatile", one, zero, mok_volatile, secure_boot_disabled, nullptr},
      {"shim state non-volatile", one, zero, mok_nv, secure_boot_enabled, kOn},
      {"shim state two bytes", one, zero, mok_long, secure_boot_enabled, kOn},
      {"shim state 0", one, zero, mok_zero, secure_boot_enabled, kOn},
      {"SecureBoot two bytes", Var{{1, 1}}, zero, std::nullopt, secure_boot_undetermined,
       "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\r\n"},
  };
  for (const Case& c : cases) {
    fake::Firmware fw;
    fake::use(fw);
    if (c.secure_boot)
      fw.set_variable(u"SecureBoot", efi::EFI_GLOBAL_VARIABLE, c.secure_boot->attributes, c.secure_boot->data);
    if (c.setup_mode)
      fw.set_variable(u"SetupMode", efi::EFI_GLOBAL_VARIABLE, c.setup_mode->attributes, c.setup_mode->data);
    if (c.mok) fw.set_variable(u"MokSBStateRT", efi::MOK_VENDOR_GUID, c.mok->attributes, c.mok->data);
    EXPECT_EQ(query_secure_boot_state(), c.expected) << c.what;
    EXPECT_EQ(fw.conout_utf8(), c.message ? c.message : "") << c.what;
    EXPECT_EQ(fw.count("SetVariable"), 0) << c.what;
  }
}

TEST(SecureBoot, UnreadableSecureBootIsUndetermined) {
  fake::Firmware fw;
  fake::use(fw);
  fw.set_variable(u"SecureBoot", efi::EFI_GLOBAL_VARIABLE, 6, {0});
  fw.fail("GetVariable", efi::EFI_DEVICE_ERROR);
  EXPECT_EQ(query_secure_boot_state(), secure_boot_undetermined);
  EXPECT_EQ(fw.count("GetVariable"), 1);
  EXPECT_EQ(fw.conout_utf8(), "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\r\n");
}

}  // namespace
