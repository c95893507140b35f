// Shared by the stub's base tests: a fixture with a fresh fake firmware and
// the option flags back at their load-time values.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "fake/firmware.h"
#include "uefi/graphics_option.h"
#include "uefi/stub.h"

inline void reset_options() {
  opt_nokaslr = 1;
  opt_efi_spare = 0;
  opt_noinitrd = 0;
  opt_nochunk = 0;
  opt_novamap = 0;
  opt_disable_pci_dma = 0;
  stub_log_level = 7;
  graphics_request = {};
}

class StubTest : public ::testing::Test {
 protected:
  StubTest() {
    reset_options();
    fake::use(fw);
  }
  fake::Firmware fw;
};
