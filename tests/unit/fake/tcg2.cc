/*
 * Fills the protocol's function table with lambdas that run their bodies inside current().serve(),
 * so a failure rule can replace any result. Log reads and extends work on the vectors of the Tcg2
 * object found from the interface pointer. The other entries answer EFI_UNSUPPORTED.
 */
#include "fake/tcg2.h"

#include <string.h>

namespace fake {
namespace {
using namespace efi;

// Works only while proto is the first member; a member placed before it would shift the object's
// address.
Tcg2* self(EFI_TCG2_PROTOCOL* p) { return reinterpret_cast<Tcg2*>(p); }
uint64_t P(const void* p) { return reinterpret_cast<uintptr_t>(p); }
}  // namespace

Tcg2::Tcg2() : proto{} {
  proto.GetCapability = [](EFI_TCG2_PROTOCOL*, void* cap) {
    return current().serve("Tcg2.GetCapability", {P(cap)}, [](Call&) { return EFI_UNSUPPORTED; });
  };
  proto.GetEventLog = [](EFI_TCG2_PROTOCOL* p, EFI_TCG2_EVENT_LOG_FORMAT fmt, EFI_PHYSICAL_ADDRESS* loc,
                         EFI_PHYSICAL_ADDRESS* last, BOOLEAN* trunc) {
    return current().serve("Tcg2.GetEventLog", {fmt, P(loc), P(last), P(trunc)}, [&](Call&) -> EFI_STATUS {
      Tcg2* t = self(p);
      std::vector<uint8_t>* log = nullptr;
      uint32_t off = 0;
      if (fmt == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2) {
        log = &t->log_tcg2;
        off = t->last_entry_tcg2;
      } else if (fmt == EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2) {
        log = &t->log_tcg12;
        off = t->last_entry_tcg12;
      } else {
        return EFI_INVALID_PARAMETER;
      }
      if (log->empty()) return EFI_INVALID_PARAMETER;  // format not offered
      if (loc) *loc = P(log->data());
      // With the log at 0x1000 and an offset of 0x40 this gives 0x1040. Both addresses point into
      // the vector, so resizing it makes them stale.
      if (last) *last = P(log->data()) + off;
      if (trunc) *trunc = t->truncated;
      return EFI_SUCCESS;
    });
  };
  proto.HashLogExtendEvent = [](EFI_TCG2_PROTOCOL* p, UINT64 flags, EFI_PHYSICAL_ADDRESS data, UINT64 len,
                                EFI_TCG2_EVENT* ev) {
    return current().serve("Tcg2.HashLogExtendEvent", {flags, data, len, P(ev)}, [&](Call&) -> EFI_STATUS {
      if (!ev) return EFI_INVALID_PARAMETER;
      uint32_t size;
      // The event's leading 32-bit size counts itself too: 30 copies bytes 0 to 29. memcpy reads
      // it without assuming alignment.
      memcpy(&size, ev, 4);
      const uint8_t* b = reinterpret_cast<const uint8_t*>(ev);
      self(p)->extends.push_back({flags, data, len, std::vector<uint8_t>(b, b + size)});
      return EFI_SUCCESS;
    });
  };
  proto.SubmitCommand = [](EFI_TCG2_PROTOCOL*, UINT32, UINT8*, UINT32, UINT8*) {
    return current().serve("Tcg2.SubmitCommand", {}, [](Call&) { return EFI_UNSUPPORTED; });
  };
  proto.GetActivePcrBanks = [](EFI_TCG2_PROTOCOL*, UINT32*) {
    return current().serve("Tcg2.GetActivePcrBanks", {}, [](Call&) { return EFI_UNSUPPORTED; });
  };
  proto.SetActivePcrBanks = [](EFI_TCG2_PROTOCOL*, UINT32) {
    return current().serve("Tcg2.SetActivePcrBanks", {}, [](Call&) { return EFI_UNSUPPORTED; });
  };
  proto.GetResultOfSetActivePcrBanks = [](EFI_TCG2_PROTOCOL*, UINT32*, UINT32*) {
    return current().serve("Tcg2.GetResultOfSetActivePcrBanks", {}, [](Call&) { return EFI_UNSUPPORTED; });
  };
  // Needs a live Firmware. The address of proto is handed out here, so the object must stay in
  // place while the protocol is in use.
  handle = current().install_protocol(nullptr, EFI_TCG2_PROTOCOL_GUID, &proto);
}

}  // namespace fake
