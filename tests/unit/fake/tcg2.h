// A fake TCG2 protocol: records every HashLogExtendEvent with its flags, the
// range to hash and a copy of the event bytes, and serves a scripted event
// log to GetEventLog. Both calls go through the firmware's log and failure
// rules ("Tcg2.HashLogExtendEvent", "Tcg2.GetEventLog").
//
//   fake::Tcg2 tpm;                // installs itself on a new handle
//   tpm.log_tcg2 = {...};          // optional: bytes of the log in TCG 2 form
#pragma once

#include <stdint.h>

#include <vector>

#include "fake/firmware.h"
#include "uefi/efi/tcg2.h"

namespace fake {

struct Tcg2 {
  efi::EFI_TCG2_PROTOCOL proto;  // first member: the interface pointer is the object

  struct Extend {
    uint64_t flags;
    uint64_t data_address;
    uint64_t data_length;
    std::vector<uint8_t> event;  // the EFI_TCG2_EVENT as handed over (Size bytes)
  };
  std::vector<Extend> extends;

  // GetEventLog: per format, the log bytes and the offset of the last
  // entry in them (no log when empty); truncated flag as given.
  std::vector<uint8_t> log_tcg2, log_tcg12;
  uint32_t last_entry_tcg2 = 0, last_entry_tcg12 = 0;
  bool truncated = false;

  efi::EFI_HANDLE handle = nullptr;

  Tcg2();  // installs EFI_TCG2_PROTOCOL_GUID on a new handle of current()
};

}  // namespace fake
