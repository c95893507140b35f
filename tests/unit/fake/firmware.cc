// The fake firmware's services. Each table entry is a captureless lambda
// that logs its call through serve() and acts on the one current Firmware.
#include "fake/firmware.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <algorithm>

#include "fake/cpu_regs.h"
#include "fake/kernel_size.h"
#include "uefi/efi/guids.h"

namespace fake {
namespace {

// Implements the UEFI boot, runtime and console services in ordinary process memory for one
// Firmware object at a time. The constructor registers the object in g_current, fills the tables
// with plain function pointers and installs the default memory map, handles and protocols. A call
// passes through serve(), which logs it, runs hooks and lets a rule replace the result; otherwise
// the body acts on the current object. Memory services change the map key along with the state,
// which lets ExitBootServices notice a stale key. WaitForEvent and Stall advance a virtual clock,
// so no test really waits.
Firmware* g_current = nullptr;
// 64 bits wide, so that a page count times the page size doesn't overflow at 4 GiB on a 32-bit
// build.
constexpr uint64_t kPage = 4096;

using namespace efi;

// Gives a pointer the form of a logged argument. Going through the unsigned uintptr_t keeps the
// upper half zero for addresses from 0x80000000 up.
uint64_t P(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// A high and a low surrogate are joined into one code point: 0xd83d 0xde00 gives 0x10000 + (0x3d
// << 10) + 0x200 = 0x1f600. A surrogate without its partner is not refused; it goes through the
// three-byte branch as it stands.
std::string utf16_to_utf8(const char16_t* s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    uint32_t c = s[i];
    if (c >= 0xd800 && c < 0xdc00 && i + 1 < n && s[i + 1] >= 0xdc00 && s[i + 1] < 0xe000) {
      c = 0x10000 + ((c - 0xd800) << 10) + (s[i + 1] - 0xdc00);
      ++i;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      // The lead byte takes the bits above the low six: 0xe9 gives 0xc0 | 3 and then 0x80 | 0x29,
      // which is 0xc3 0xa9.
      out += static_cast<char>(0xc0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xe0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return out;
}

// Counts 16-bit units, so a surrogate pair counts as two. The string must be non-null and end in a
// zero unit.
size_t u16len(const char16_t* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

// Names the calls that ExitBootServices reports when they succeed between fetching the map and
// using its key.
bool is_memory_call(const std::string& n) {
  return n == "AllocatePages" || n == "FreePages" || n == "AllocatePool" || n == "FreePool";
}

// Bit-by-bit reflected CRC-32, starting from all ones and inverted at the end. 0u - (c & 1) is all
// ones when the low bit is set and 0 otherwise, so the polynomial is applied without a branch.
uint32_t crc32(const uint8_t* p, size_t n) {
  uint32_t c = 0xffffffffu;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1)));
  }
  return ~c;
}

}  // namespace

// The raw 16 bytes as a string, which can be compared as part of a map key. The explicit length
// keeps zero bytes from ending it early.
std::string guid_key(const EFI_GUID& g) { return std::string(reinterpret_cast<const char*>(&g), 16); }

// Plain function pointers carry no object, so this is how a service finds its state. Use outside a
// Firmware's lifetime aborts with a message rather than following a null pointer.
Firmware& current() {
  if (!g_current) {
    fprintf(stderr, "fake firmware: no Firmware alive\n");
    abort();
  }
  return *g_current;
}

// The fields are type, start, pages and attributes; 0xdf00 pages of 4 KiB are 223 MiB and reach
// 0x8e000000, where the image begins. The RAM entries join without gaps from 0x80000000 to
// 0x90000000. The device entry comes last although its address is lowest, so code must not take
// the map as sorted.
std::vector<Region> default_memory_map() {
  return {
      {EfiBootServicesData, 0x80000000ull, 0x100, 0xf},          // 1 MiB firmware data
      {EfiConventionalMemory, 0x80100000ull, 0xdf00, 0xf},       // 223 MiB
      {EfiLoaderCode, 0x8e000000ull, 0x800, 0xf},                // the image itself
      {EfiConventionalMemory, 0x8e800000ull, 0x1000, 0xf},       // 16 MiB
      {EfiBootServicesCode, 0x8f800000ull, 0x600, 0xf},
      {EfiRuntimeServicesData, 0x8fe00000ull, 0x100, 0xf | EFI_MEMORY_RUNTIME},
      {EfiRuntimeServicesCode, 0x8ff00000ull, 0x100, 0xf | EFI_MEMORY_RUNTIME},
      {EfiMemoryMappedIO, 0x09010000ull, 0x1, 0x1 | EFI_MEMORY_RUNTIME},  // RTC
  };
}

// ---------------------------------------------------------------------------
// Services
// ---------------------------------------------------------------------------
struct Firmware::Impl {
  static Firmware& F() { return current(); }

  static Call make(const char* name, std::initializer_list<uint64_t> args) {
    Call c;
    c.name = name;
    c.args = args;
    return c;
  }
  // Copies the GUID itself into the record, so that it can be read after the caller's own copy is
  // gone. A null pointer leaves the record unmarked.
  static Call with_guid(Call c, const EFI_GUID* g) {
    if (g) {
      c.has_guid = true;
      c.guid = *g;
    }
    return c;
  }

  // ---- memory ----
  static void map_host(Firmware& f, uint64_t start, uint64_t bytes) {
    // Address 0 and ranges that pass 4 GiB get no host memory. The allocation in the map stands
    // all the same.
    if (start == 0 || start + bytes > 0x100000000ull) return;
    void* want = reinterpret_cast<void*>(static_cast<uintptr_t>(start));
    // Without MAP_FIXED the address is only a hint, so this can't replace something the process
    // already has there. If the kernel picks another place, the block is given back and backed()
    // stays false for the range.
    void* got = mmap(want, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (got == MAP_FAILED) return;
    if (got != want) {
      munmap(got, bytes);
      return;
    }
    f.mapped_.push_back({start, bytes});
  }
  // Unmaps the overlap of each recorded mapping with the range and keeps what is left on either
  // side. Freeing the first page of 0x9003c000..0x90040000 leaves 0x9003d000..0x90040000. The
  // survivors go into a new list, so the loop doesn't edit the one it walks.
  static void unmap_host(Firmware& f, uint64_t start, uint64_t bytes) {
    uint64_t end = start + bytes;
    std::vector<std::pair<uint64_t, uint64_t>> keep;
    for (auto [s, n] : f.mapped_) {
      uint64_t e = s + n;
      if (e <= start || s >= end) {
        keep.push_back({s, n});
        continue;
      }
      uint64_t cs = std::max(s, start), ce = std::min(e, end);
      munmap(reinterpret_cast<void*>(static_cast<uintptr_t>(cs)), ce - cs);
      if (s < cs) keep.push_back({s, cs - s});
      if (ce < e) keep.push_back({ce, e - ce});
    }
    f.mapped_ = keep;
  }

  // Splits region i so that [start, start+pages) becomes its own region with
  // the given type; returns nothing (the map keeps its order).
  static void carve(Firmware& f, size_t i, uint64_t start, uint64_t pages, uint32_t type, bool owned) {
    // A copy, because the erase below would leave a reference pointing at another region.
    Region r = f.map_[i];
    uint64_t end = start + pages * kPage, rend = r.start + r.pages * kPage;
    std::vector<Region> parts;
    // The pieces before and after keep the old type and owner, and empty ones are left out. Taking
    // 4 pages at 0x9003c000 from 0x100 pages at 0x90000000 gives 0x3c free, 4 taken and 0xc0 free.
    // The caller must already have checked that the range lies inside region i.
    if (start > r.start) parts.push_back({r.type, r.start, (start - r.start) / kPage, r.attribute, r.owned});
    parts.push_back({type, start, pages, r.attribute, owned});
    if (end < rend) parts.push_back({r.type, end, (rend - end) / kPage, r.attribute, r.owned});
    f.map_.erase(f.map_.begin() + i);
    f.map_.insert(f.map_.begin() + i, parts.begin(), parts.end());
  }
  // Joins free regions that touch and share attributes, so that pages freed in pieces can serve a
  // larger request again. The index stays put after a merge, since the grown region may touch the
  // next one too. Writing i + 1 < size() also covers an empty map.
  static void coalesce(Firmware& f) {
    for (size_t i = 0; i + 1 < f.map_.size();) {
      Region& a = f.map_[i];
      Region& b = f.map_[i + 1];
      if (a.type == EfiConventionalMemory && b.type == EfiConventionalMemory && !a.owned && !b.owned &&
          a.attribute == b.attribute && a.start + a.pages * kPage == b.start) {
        a.pages += b.pages;
        f.map_.erase(f.map_.begin() + i + 1);
      } else {
        ++i;
      }
    }
  }
  // The whole range must lie within one region; a range that spans two neighbours gives -1.
  // want_free chooses between free conventional memory and pages that have been handed out.
  static int region_holding(Firmware& f, uint64_t start, uint64_t pages, bool want_free) {
    for (size_t i = 0; i < f.map_.size(); ++i) {
      const Region& r = f.map_[i];
      bool ok = want_free ? (r.type == EfiConventionalMemory && !r.owned) : r.owned;
      if (ok && start >= r.start && start + pages * kPage <= r.start + r.pages * kPage) return static_cast<int>(i);
    }
    return -1;
  }

  static EFI_STATUS AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE mt, UINTN pages, EFI_PHYSICAL_ADDRESS* a) {
    Firmware& f = F();
    // *a is logged before the body overwrites it, so the record shows the address or limit that
    // was asked for.
    return f.serve(make("AllocatePages", {type, mt, pages, P(a), a ? *a : 0}), [&](Call&) -> EFI_STATUS {
      // UEFI leaves the types from 0x80000000 up to OS loaders, so they pass, while the gap after
      // the last defined type is refused. Conventional memory means free memory and can't be asked
      // for.
      if (!a || type >= MaxAllocateType || (mt >= EfiMaxMemoryType && mt < 0x80000000u) ||
          mt == EfiConventionalMemory || pages == 0)
        return EFI_INVALID_PARAMETER;
      uint64_t bytes = static_cast<uint64_t>(pages) * kPage;
      int idx = -1;
      uint64_t start = 0;
      if (type == AllocateAddress) {
        if (*a & (kPage - 1)) return EFI_INVALID_PARAMETER;
        start = *a;
        idx = region_holding(f, start, pages, true);
        if (idx < 0) return EFI_NOT_FOUND;
      } else {
        // Top-down below the limit, as EDK2 allocates.
        uint64_t limit = type == AllocateMaxAddress ? *a : 0xffffffffull;
        for (size_t i = 0; i < f.map_.size(); ++i) {
          const Region& r = f.map_[i];
          if (r.type != EfiConventionalMemory || r.owned) continue;
          // The limit is an inclusive last byte: 0x9003ffff gives an end of 0x90040000. A limit in
          // the middle of a page rounds down, so the block can't reach past it.
          uint64_t end = std::min(r.start + r.pages * kPage, (limit + 1) & ~(kPage - 1));
          // Compared by adding, since end - bytes could wrap below zero for a small region, and a
          // region above the limit has an end below its own start.
          if (end < r.start + bytes) continue;
          uint64_t s = end - bytes;
          // Looks through the whole map and keeps the highest fit, because the regions need not be
          // in address order.
          if (idx < 0 || s > start) {
            idx = static_cast<int>(i);
            start = s;
          }
        }
        if (idx < 0) return EFI_OUT_OF_RESOURCES;
      }
      carve(f, idx, start, pages, mt, true);
      map_host(f, start, bytes);
      *a = start;
      // A new key makes maps fetched earlier stale, so ExitBootServices will refuse them.
      ++f.map_key_;
      return EFI_SUCCESS;
    });
  }

  static EFI_STATUS FreePages(EFI_PHYSICAL_ADDRESS a, UINTN pages) {
    Firmware& f = F();
    return f.serve(make("FreePages", {a, pages}), [&](Call&) -> EFI_STATUS {
      if (a & (kPage - 1)) return EFI_INVALID_PARAMETER;
      // Part of an allocation may be freed, but the range must lie inside one owned region. Zero
      // pages, or pages that were not handed out, count as a bad free and leave the map alone.
      int idx = pages ? region_holding(f, a, pages, false) : -1;
      if (idx < 0) {
        ++f.bad_frees;
        return EFI_NOT_FOUND;
      }
      // This comes before coalesce, which can shift regions and make idx point elsewhere.
      carve(f, idx, a, pages, EfiConventionalMemory, false);
      unmap_host(f, a, static_cast<uint64_t>(pages) * kPage);
      coalesce(f);
      ++f.map_key_;
      return EFI_SUCCESS;
    });
  }

  static EFI_STATUS GetMemoryMap(UINTN* size, EFI_MEMORY_DESCRIPTOR* map, UINTN* key, UINTN* dsize, UINT32* ver) {
    Firmware& f = F();
    return f.serve(make("GetMemoryMap", {size ? *size : 0, P(map), P(key), P(dsize), P(ver)}),
                   [&](Call& c) -> EFI_STATUS {
                     if (!size) return EFI_INVALID_PARAMETER;
                     uint32_t need = static_cast<uint32_t>(f.map_.size()) * f.desc_size;
                     // The stride and version are filled in even when the buffer is too small, so
                     // that a caller can work out room for extra entries before trying again.
                     if (dsize) *dsize = f.desc_size;
                     if (ver) *ver = f.desc_version;
                     if (*size < need) {
                       *size = need;
                       return EFI_BUFFER_TOO_SMALL;
                     }
                     // Tested after the size, so a null map with size 0 is a size query and not an
                     // error.
                     if (!map || !key) return EFI_INVALID_PARAMETER;
                     uint8_t* out = reinterpret_cast<uint8_t*>(map);
                     for (const Region& r : f.map_) {
                       // The whole stride is cleared first, so when desc_size is larger than the
                       // struct the bytes after it read as zero.
                       memset(out, 0, f.desc_size);
                       EFI_MEMORY_DESCRIPTOR d{};
                       d.Type = r.type;
                       d.PhysicalStart = r.start;
                       d.VirtualStart = 0;
                       d.NumberOfPages = r.pages;
                       d.Attribute = r.attribute;
                       memcpy(out, &d, std::min<uint32_t>(sizeof d, f.desc_size));
                       out += f.desc_size;
                     }
                     *size = need;
                     *key = f.map_key_;
                     // The five logged arguments come first, so the key lands in args[5], which is
                     // where ExitBootServices looks for it.
                     c.args.push_back(f.map_key_);  // the key handed out, for asserts
                     return EFI_SUCCESS;
                   });
  }

  static EFI_STATUS AllocatePool(EFI_MEMORY_TYPE mt, UINTN size, void** buf) {
    Firmware& f = F();
    return f.serve(make("AllocatePool", {mt, size, P(buf)}), [&](Call&) -> EFI_STATUS {
      if (!buf || (mt >= EfiMaxMemoryType && mt < 0x80000000u) || mt == EfiConventionalMemory)
        return EFI_INVALID_PARAMETER;
      // aligned_alloc wants a size that is a multiple of the alignment, so 13 becomes 16. A size
      // of 0 becomes 8, which gives the caller a block of its own. The record below keeps the size
      // that was asked for.
      void* p = aligned_alloc(8, (size + 7) & ~7u ? (size + 7) & ~7u : 8);
      if (!p) return EFI_OUT_OF_RESOURCES;
      memset(p, 0xa5, size);  // pool memory is not cleared
      f.pool_.push_back({p, size, mt});
      *buf = p;
      ++f.map_key_;
      return EFI_SUCCESS;
    });
  }

  static EFI_STATUS FreePool(void* p) {
    Firmware& f = F();
    return f.serve(make("FreePool", {P(p)}), [&](Call&) -> EFI_STATUS {
      // The pointer is looked up before it is freed, so one that is not in the list is counted as
      // a bad free and does not reach the host's heap.
      for (size_t i = 0; i < f.pool_.size(); ++i) {
        if (f.pool_[i].address == p) {
          free(p);
          f.pool_.erase(f.pool_.begin() + i);
          ++f.map_key_;
          return EFI_SUCCESS;
        }
      }
      ++f.bad_frees;
      return EFI_INVALID_PARAMETER;
    });
  }

  // ---- events and time ----
  static Event* event_of(Firmware& f, EFI_EVENT e) {
    // An EFI_EVENT is the address of the Event. Comparing it with the live list means that a
    // closed or made-up event yields null without being dereferenced.
    for (auto& ev : f.events_)
      if (ev.get() == e) return ev.get();
    return nullptr;
  }
  // Looks at the front of the queue alone, so a key waits behind those pushed before it even if
  // its own time has come.
  static bool key_ready(Firmware& f) { return !f.keys_.empty() && f.keys_.front().at_100ns <= f.now_100ns; }
  static void advance_to(Firmware& f, uint64_t t) {
    // The clock doesn't run backwards. A time already reached leaves it alone, but timers that are
    // due still fire.
    if (t > f.now_100ns) f.now_100ns = t;
    for (auto& ev : f.events_) {
      if (ev->armed && ev->deadline <= f.now_100ns) {
        ev->signaled = true;
        // A periodic timer moves to its first deadline after now: with deadline 10, period 10 and
        // now 35 it gains 10 * (25 / 10 + 1) = 30 and stands at 40. Periods skipped in one step
        // give a single signal. A period of 0 can't be divided by, so such a timer fires once.
        if (ev->periodic && ev->period)
          ev->deadline += ev->period * ((f.now_100ns - ev->deadline) / ev->period + 1);
        else
          ev->armed = false;
      }
    }
  }

  static EFI_STATUS CreateEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY fn, void* ctx, EFI_EVENT* out) {
    Firmware& f = F();
    return f.serve(make("CreateEvent", {type, tpl, P(reinterpret_cast<void*>(fn)), P(ctx), P(out)}),
                   [&](Call&) -> EFI_STATUS {
                     if (!out) return EFI_INVALID_PARAMETER;
                     // The list owns the event through a pointer, so the address given out as the
                     // EFI_EVENT stays valid when the list grows. The notify function is recorded;
                     // signalling in this fake just sets a flag.
                     auto ev = std::make_unique<Event>();
                     ev->type = type;
                     ev->notify = fn;
                     ev->context = ctx;
                     *out = ev.get();
                     f.events_.push_back(std::move(ev));
                     return EFI_SUCCESS;
                   });
  }

  static EFI_STATUS SetTimer(EFI_EVENT e, EFI_TIMER_DELAY type, UINT64 t) {
    Firmware& f = F();
    return f.serve(make("SetTimer", {P(e), type, t}), [&](Call&) -> EFI_STATUS {
      Event* ev = event_of(f, e);
      if (!ev || !(ev->type & EVT_TIMER)) return EFI_INVALID_PARAMETER;
      // Setting the timer again also drops an old signal, so a wait can't return for the earlier
      // run. A relative time of 0 is due at once and fires on the next wait.
      ev->armed = type != TimerCancel;
      ev->periodic = type == TimerPeriodic;
      ev->period = t;
      ev->deadline = f.now_100ns + t;
      ev->signaled = false;
      return EFI_SUCCESS;
    });
  }

  // Returns at once with the first signaled event; otherwise moves virtual
  // time to the next timer or key. With nothing that could ever fire it
  // fails with EFI_NOT_READY instead of hanging the test.
  static EFI_STATUS WaitForEvent(UINTN n, EFI_EVENT* evs, UINTN* index) {
    Firmware& f = F();
    return f.serve(make("WaitForEvent", {n, P(evs), P(index)}), [&](Call&) -> EFI_STATUS {
      if (n == 0 || !evs || !index) return EFI_INVALID_PARAMETER;
      for (;;) {
        // Each pass takes the events in order, so the lowest index wins when several are ready.
        // Meanwhile next gathers the earliest moment at which one of them could fire.
        uint64_t next = UINT64_MAX;
        for (UINTN i = 0; i < n; ++i) {
          Event* ev = event_of(f, evs[i]);
          if (!ev) return EFI_INVALID_PARAMETER;
          if (ev->is_key_event) {
            if (key_ready(f)) {
              *index = i;
              return EFI_SUCCESS;
            }
            if (!f.keys_.empty()) next = std::min(next, f.keys_.front().at_100ns);
            continue;
          }
          if (ev->signaled) {
            // A successful wait uses the signal up. The key event has none stored and stays ready
            // until ReadKeyStroke removes the key.
            ev->signaled = false;
            *index = i;
            return EFI_SUCCESS;
          }
          if (ev->armed) next = std::min(next, ev->deadline);
        }
        if (next == UINT64_MAX) return EFI_NOT_READY;
        // next is the time of a timer or key in the list, so moving there makes at least one event
        // ready and the following pass returns.
        advance_to(f, next);
      }
    });
  }

  static EFI_STATUS SignalEvent(EFI_EVENT e) {
    Firmware& f = F();
    return f.serve(make("SignalEvent", {P(e)}), [&](Call&) -> EFI_STATUS {
      Event* ev = event_of(f, e);
      if (!ev) return EFI_INVALID_PARAMETER;
      ev->signaled = true;
      return EFI_SUCCESS;
    });
  }

  static EFI_STATUS CloseEvent(EFI_EVENT e) {
    Firmware& f = F();
    return f.serve(make("CloseEvent", {P(e)}), [&](Call&) -> EFI_STATUS {
      for (size_t i = 0; i < f.events_.size(); ++i) {
        // The console's key event can't be closed, because conin_ and key_event_ point at it for
        // the life of the object.
        if (f.events_[i].get() == e && e != f.key_event_) {
          f.events_.erase(f.events_.begin() + i);
          return EFI_SUCCESS;
        }
      }
      return EFI_INVALID_PARAMETER;
    });
  }

  static EFI_STATUS CheckEvent(EFI_EVENT e) {
    Firmware& f = F();
    return f.serve(make("CheckEvent", {P(e)}), [&](Call&) -> EFI_STATUS {
      Event* ev = event_of(f, e);
      if (!ev) return EFI_INVALID_PARAMETER;
      // The key event's state is worked out from the queue, so checking it uses nothing up, unlike
      // a signal.
      if (ev->is_key_event) return key_ready(f) ? EFI_SUCCESS : EFI_NOT_READY;
      if (!ev->signaled) return EFI_NOT_READY;
      ev->signaled = false;
      return EFI_SUCCESS;
    });
  }

  static EFI_STATUS Stall(UINTN us) {
    Firmware& f = F();
    return f.serve(make("Stall", {us}), [&](Call&) -> EFI_STATUS {
      // Microseconds become units of 100 ns. The value is widened first, since a 32-bit product
      // would overflow after about 429 seconds.
      advance_to(f, f.now_100ns + static_cast<uint64_t>(us) * 10);
      return EFI_SUCCESS;
    });
  }

  // ---- protocols ----
  static HandleObj* handle_of(const Firmware& f, EFI_HANDLE h) {
    // An EFI_HANDLE is the address of a HandleObj, and it is compared with the known ones before
    // use, as event_of does for events.
    for (auto& o : f.handles_)
      if (o.get() == h) return o.get();
    return nullptr;
  }

  static EFI_STATUS InstallProtocolInterface(EFI_HANDLE* h, const EFI_GUID* g, UINT32 type, void* iface) {
    Firmware& f = F();
    return f.serve(with_guid(make("InstallProtocolInterface", {P(h), P(g), type, P(iface)}), g),
                   [&](Call&) -> EFI_STATUS {
                     if (!h || !g || type != 0) return EFI_INVALID_PARAMETER;
                     if (*h && !handle_of(f, *h)) return EFI_INVALID_PARAMETER;
                     // Checked here because install_protocol would quietly replace the interface
                     // of a protocol that is already present.
                     if (*h && f.has_protocol(*h, *g)) return EFI_INVALID_PARAMETER;
                     *h = f.install_protocol(*h, *g, iface);
                     return EFI_SUCCESS;
                   });
  }

  static EFI_STATUS UninstallProtocolInterface(EFI_HANDLE h, const EFI_GUID* g, void* iface) {
    Firmware& f = F();
    return f.serve(with_guid(make("UninstallProtocolInterface", {P(h), P(g), P(iface)}), g),
                   [&](Call&) -> EFI_STATUS {
                     HandleObj* o = handle_of(f, h);
                     if (!o || !g) return EFI_INVALID_PARAMETER;
                     for (size_t i = 0; i < o->protocols.size(); ++i) {
                       if (guid_equal(o->protocols[i].first, *g) && o->protocols[i].second == iface) {
                         // The handle stays known even when its last protocol is removed.
                         o->protocols.erase(o->protocols.begin() + i);
                         return EFI_SUCCESS;
                       }
                     }
                     return EFI_NOT_FOUND;
                   });
  }

  static EFI_STATUS ReinstallProtocolInterface(EFI_HANDLE h, const EFI_GUID* g, void* old_if, void* new_if) {
    Firmware& f = F();
    return f.serve(with_guid(make("ReinstallProtocolInterface", {P(h), P(g), P(old_if), P(new_if)}), g),
                   [&](Call&) -> EFI_STATUS {
                     HandleObj* o = handle_of(f, h);
                     if (!o || !g) return EFI_INVALID_PARAMETER;
                     for (auto& p : o->protocols) {
                       if (guid_equal(p.first, *g) && p.second == old_if) {
                         // Swapped in place, so the protocol keeps its position and no caller sees
                         // it missing in between.
                         p.second = new_if;
                         return EFI_SUCCESS;
                       }
                     }
                     return EFI_NOT_FOUND;
                   });
  }

  static EFI_STATUS HandleProtocol(EFI_HANDLE h, const EFI_GUID* g, void** iface) {
    Firmware& f = F();
    return f.serve(with_guid(make("HandleProtocol", {P(h), P(g), P(iface)}), g), [&](Call&) -> EFI_STATUS {
      if (!g || !iface) return EFI_INVALID_PARAMETER;
      *iface = nullptr;
      if (!handle_of(f, h)) return EFI_INVALID_PARAMETER;
      // Presence is asked for separately, since a null interface is a valid answer.
      if (!f.has_protocol(h, *g)) return EFI_UNSUPPORTED;
      *iface = f.protocol(h, *g);  // null for a tag protocol
      return EFI_SUCCESS;
    });
  }

  static EFI_STATUS OpenProtocol(EFI_HANDLE h, const EFI_GUID* g, void** iface, EFI_HANDLE agent,
                                 EFI_HANDLE controller, UINT32 attrs) {
    Firmware& f = F();
    return f.serve(with_guid(make("OpenProtocol", {P(h), P(g), P(iface), P(agent), P(controller), attrs}), g),
                   [&](Call&) -> EFI_STATUS {
                     if (!g) return EFI_INVALID_PARAMETER;
                     // The interface pointer is optional here, for callers that just test whether
                     // the protocol is there. Agent, controller and attributes are logged but not
                     // tracked, so CloseProtocol has no open count to check.
                     if (iface) *iface = nullptr;
                     if (!handle_of(f, h)) return EFI_INVALID_PARAMETER;
                     if (!f.has_protocol(h, *g)) return EFI_UNSUPPORTED;
                     if (iface) *iface = f.protocol(h, *g);
                     return EFI_SUCCESS;
                   });
  }

  static EFI_STATUS CloseProtocol(EFI_HANDLE h, const EFI_GUID* g, EFI_HANDLE agent, EFI_HANDLE controller) {
    Firmware& f = F();
    return f.serve(with_guid(make("CloseProtocol", {P(h), P(g), P(agent), P(controller)}), g),
                   [&](Call&) -> EFI_STATUS {
                     if (!handle_of(f, h) || !g) return EFI_INVALID_PARAMETER;
                     return f.has_protocol(h, *g) ? EFI_SUCCESS : EFI_NOT_FOUND;
                   });
  }

  static std::vector<EFI_HANDLE> matching(Firmware& f, EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* g) {
    std::vector<EFI_HANDLE> out;
    // Handles come out in the order they were created, which is why the first one installed is
    // found first. A null GUID matches nothing except in a search for all handles.
    for (auto& o : f.handles_)
      if (type == AllHandles || (g && f.has_protocol(o.get(), *g))) out.push_back(o.get());
    return out;
  }

  static EFI_STATUS LocateHandle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* g, void* key, UINTN* size,
                                 EFI_HANDLE* buf) {
    Firmware& f = F();
    return f.serve(with_guid(make("LocateHandle", {type, P(g), P(key), size ? *size : 0, P(buf)}), g),
                   [&](Call&) -> EFI_STATUS {
                     if (!size || (type == ByProtocol && !g) || type == ByRegisterNotify) return EFI_INVALID_PARAMETER;
                     auto hs = matching(f, type, g);
                     // Comes before the size test, so an empty result is not reported as a short
                     // buffer.
                     if (hs.empty()) return EFI_NOT_FOUND;
                     UINTN need = static_cast<UINTN>(hs.size() * sizeof(EFI_HANDLE));
                     if (*size < need) {
                       *size = need;
                       return EFI_BUFFER_TOO_SMALL;
                     }
                     if (!buf) return EFI_INVALID_PARAMETER;
                     memcpy(buf, hs.data(), need);
                     *size = need;
                     return EFI_SUCCESS;
                   });
  }

  static EFI_STATUS LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* g, void* key, UINTN* n,
                                       EFI_HANDLE** buf) {
    Firmware& f = F();
    return f.serve(with_guid(make("LocateHandleBuffer", {type, P(g), P(key), P(n), P(buf)}), g),
                   [&](Call&) -> EFI_STATUS {
                     if (!n || !buf || (type == ByProtocol && !g)) return EFI_INVALID_PARAMETER;
                     auto hs = matching(f, type, g);
                     if (hs.empty()) return EFI_NOT_FOUND;
                     // The buffer is pool memory the caller frees with FreePool.
                     void* p = aligned_alloc(8, hs.size() * sizeof(EFI_HANDLE));
                     memcpy(p, hs.data(), hs.size() * sizeof(EFI_HANDLE));
                     // Entered in the pool list so that FreePool accepts the buffer; the map key
                     // moves as for any other pool allocation.
                     f.pool_.push_back({p, static_cast<uint32_t>(hs.size() * sizeof(EFI_HANDLE)), EfiBootServicesData});
                     ++f.map_key_;
                     *n = static_cast<UINTN>(hs.size());
                     *buf = static_cast<EFI_HANDLE*>(p);
                     return EFI_SUCCESS;
                   });
  }

  static EFI_STATUS LocateProtocol(const EFI_GUID* g, void* reg, void** iface) {
    Firmware& f = F();
    return f.serve(with_guid(make("LocateProtocol", {P(g), P(reg), P(iface)}), g), [&](Call&) -> EFI_STATUS {
      if (!g || !iface) return EFI_INVALID_PARAMETER;
      *iface = nullptr;
      for (auto& o : f.handles_) {
        if (f.has_protocol(o.get(), *g)) {
          *iface = f.protocol(o.get(), *g);
          return EFI_SUCCESS;
        }
      }
      return EFI_NOT_FOUND;
    });
  }

  // The length is stored low byte first and includes the 4-byte node header.
  static uint32_t node_len(const EFI_DEVICE_PATH_PROTOCOL* n) { return n->Length[0] | (n->Length[1] << 8); }
  static bool is_end(const EFI_DEVICE_PATH_PROTOCOL* n) { return n->Type == 0x7f && n->SubType == 0xff; }

  // The handle whose device path is the longest node-wise prefix of *dp
  // wins; *dp moves past the matched nodes.
  static EFI_STATUS LocateDevicePath(const EFI_GUID* g, EFI_DEVICE_PATH_PROTOCOL** dp, EFI_HANDLE* out) {
    Firmware& f = F();
    return f.serve(with_guid(make("LocateDevicePath", {P(g), P(dp), P(out)}), g), [&](Call&) -> EFI_STATUS {
      if (!g || !dp || !*dp || !out) return EFI_INVALID_PARAMETER;
      int best = -1;
      const uint8_t* best_rest = nullptr;
      EFI_HANDLE best_h = nullptr;
      for (auto& o : f.handles_) {
        if (!f.has_protocol(o.get(), *g)) continue;
        // The path compared is the one on the same handle. A handle that carries the wanted
        // protocol but has no device path is passed over.
        auto* hp = static_cast<const EFI_DEVICE_PATH_PROTOCOL*>(f.protocol(o.get(), EFI_DEVICE_PATH_PROTOCOL_GUID));
        if (!hp) continue;
        const auto* a = reinterpret_cast<const uint8_t*>(hp);
        const auto* b = reinterpret_cast<const uint8_t*>(*dp);
        int nodes = 0;
        bool ok = true;
        for (;;) {
          auto* na = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(a);
          auto* nb = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(b);
          // The end of the handle's path means that all its nodes matched, and b then stands at
          // the rest of the caller's path.
          if (is_end(na)) break;
          uint32_t la = node_len(na);
          // A length below 4 is not a whole node, and 0 would keep the loop in place for ever, so
          // it counts as a mismatch. The lengths are compared before the bytes, which keeps memcmp
          // within both nodes.
          if (la < 4 || is_end(nb) || la != node_len(nb) || memcmp(a, b, la) != 0) {
            ok = false;
            break;
          }
          a += la;
          b += la;
          ++nodes;
        }
        // Strictly greater, so the first of two equal matches wins. best starts at -1, which lets
        // a handle whose path is just the end node match with 0 nodes.
        if (ok && nodes > best) {
          best = nodes;
          best_rest = b;
          best_h = o.get();
        }
      }
      if (best < 0) return EFI_NOT_FOUND;
      *out = best_h;
      *dp = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(const_cast<uint8_t*>(best_rest));
      return EFI_SUCCESS;
    });
  }

  static EFI_STATUS InstallMultipleProtocolInterfaces(EFI_HANDLE* h, ...) {
    Firmware& f = F();
    va_list ap;
    va_start(ap, h);
    std::vector<std::pair<const EFI_GUID*, void*>> pairs;
    // The arguments are pairs closed by a null GUID. A null interface is a legal value, so it must
    // not end the list. They are read before serve() because the logged record includes the number
    // of pairs.
    for (;;) {
      const EFI_GUID* g = va_arg(ap, const EFI_GUID*);
      if (!g) break;
      void* iface = va_arg(ap, void*);
      pairs.push_back({g, iface});
    }
    va_end(ap);
    Call c = make("InstallMultipleProtocolInterfaces", {P(h), pairs.size()});
    if (!pairs.empty()) c = with_guid(c, pairs[0].first);
    return f.serve(c, [&](Call&) -> EFI_STATUS {
      if (!h) return EFI_INVALID_PARAMETER;
      if (*h && !handle_of(f, *h)) return EFI_INVALID_PARAMETER;
      // All pairs are checked before the first is installed, so a refused call leaves the handle
      // as it was.
      for (auto& [g, iface] : pairs)
        if (*h && f.has_protocol(*h, *g)) return EFI_ALREADY_STARTED;
      // When *h is null the first install creates the handle, and the assignment puts the other
      // pairs on the same one.
      for (auto& [g, iface] : pairs) *h = f.install_protocol(*h, *g, iface);
      return EFI_SUCCESS;
    });
  }

  static EFI_STATUS UninstallMultipleProtocolInterfaces(EFI_HANDLE h, ...) {
    Firmware& f = F();
    va_list ap;
    va_start(ap, h);
    std::vector<std::pair<const EFI_GUID*, void*>> pairs;
    for (;;) {
      const EFI_GUID* g = va_arg(ap, const EFI_GUID*);
      if (!g) break;
      pairs.push_back({g, va_arg(ap, void*)});
    }
    va_end(ap);
    return f.serve(make("UninstallMultipleProtocolInterfaces", {P(h), pairs.size()}), [&](Call&) -> EFI_STATUS {
      if (!handle_of(f, h)) return EFI_INVALID_PARAMETER;
      // As with installing, the checks come first, so one wrong pair removes nothing. The
      // interface must match as well as the GUID.
      for (auto& [g, iface] : pairs)
        if (!f.has_protocol(h, *g) || f.protocol(h, *g) != iface) return EFI_INVALID_PARAMETER;
      for (auto& [g, iface] : pairs) f.uninstall_protocol(h, *g);
      return EFI_SUCCESS;
    });
  }

  static EFI_STATUS InstallConfigurationTable(const EFI_GUID* g, void* table) {
    Firmware& f = F();
    return f.serve(with_guid(make("InstallConfigurationTable", {P(g), P(table)}), g), [&](Call&) -> EFI_STATUS {
      if (!g) return EFI_INVALID_PARAMETER;
      auto it = std::find_if(f.config_.begin(), f.config_.end(),
                             [&](const EFI_CONFIGURATION_TABLE& e) { return guid_equal(e.VendorGuid, *g); });
      // A null table deletes the entry. Otherwise a known GUID gets the new pointer in place, and
      // an unknown one is appended.
      if (!table) {
        if (it == f.config_.end()) return EFI_NOT_FOUND;
        f.config_.erase(it);
      } else if (it != f.config_.end()) {
        it->VendorTable = table;
      } else {
        f.config_.push_back({*g, table});
      }
      // The list may have moved, grown or become empty, so the system table's count and pointer
      // are refreshed after the change.
      f.st_.NumberOfTableEntries = static_cast<UINTN>(f.config_.size());
      f.st_.ConfigurationTable = f.config_.empty() ? nullptr : f.config_.data();
      // With this switch on, installing a table makes earlier map keys stale, just as an
      // allocation does.
      if (f.config_table_changes_map) ++f.map_key_;
      return EFI_SUCCESS;
    });
  }

  static EFI_STATUS ExitBootServices(EFI_HANDLE h, UINTN key) {
    Firmware& f = F();
    return f.serve(make("ExitBootServices", {P(h), key}), [&](Call& self) -> EFI_STATUS {
      if (h != f.image_handle_) return EFI_INVALID_PARAMETER;
      // Which GetMemoryMap handed out this key, and what changed memory since?
      int from = -1;
      // self.seq is this call's own index, so the search runs backwards from the call before it.
      // The size test skips records without a logged key.
      for (int i = static_cast<int>(self.seq) - 1; i >= 0; --i) {
        const Call& c = f.calls_[i];
        if (c.name == "GetMemoryMap" && c.result == EFI_SUCCESS && c.args.size() > 5 && c.args[5] == key) {
          from = i;
          break;
        }
      }
      // This part fills in the report for asserts; whether the exit succeeds depends on the key
      // test below. Calls that failed changed nothing and are not listed.
      if (from >= 0) {
        for (uint32_t i = from + 1; i < self.seq; ++i) {
          const Call& c = f.calls_[i];
          bool changes = is_memory_call(c.name) || (f.config_table_changes_map && c.name == "InstallConfigurationTable");
          if (changes && c.result == EFI_SUCCESS) {
            f.memory_changed_before_exit = true;
            f.memory_calls_before_exit.push_back(c.name);
          }
        }
      }
      if (key != f.map_key_) return EFI_INVALID_PARAMETER;
      // A scripted refusal: the key was right, but it is turned down and the map key moves on, so
      // a retry with the same key fails too.
      if (f.stale_exits > 0) {
        --f.stale_exits;
        ++f.map_key_;
        return EFI_INVALID_PARAMETER;
      }
      // From now on serve() marks new records as made after the exit. The services go on working,
      // so a late call shows up in the log and not as a crash.
      f.boot_services_exited = true;
      return EFI_SUCCESS;
    });
  }

  static EFI_STATUS Unsupported0() { return EFI_UNSUPPORTED; }

  // ---- console ----
  static EFI_STATUS OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, const CHAR16* s) {
    Firmware& f = F();
    Call c = make("OutputString", {P(s)});
    // Converted before serve(), so the record has the text even when a rule makes the call fail.
    if (s) c.text = utf16_to_utf8(s, u16len(s));
    return f.serve(c, [&](Call&) -> EFI_STATUS {
      if (!s) return EFI_INVALID_PARAMETER;
      f.conout_calls.emplace_back(s, u16len(s));
      return EFI_SUCCESS;
    });
  }

  static EFI_STATUS ReadKeyStroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL*, EFI_INPUT_KEY* k) {
    Firmware& f = F();
    return f.serve(make("ReadKeyStroke", {P(k)}), [&](Call&) -> EFI_STATUS {
      if (!k) return EFI_INVALID_PARAMETER;
      // Doesn't wait: a key queued for later counts as absent until the clock reaches it.
      if (!key_ready(f)) return EFI_NOT_READY;
      k->ScanCode = f.keys_.front().scan;
      k->UnicodeChar = f.keys_.front().unicode;
      f.keys_.pop_front();
      return EFI_SUCCESS;
    });
  }

  // ---- runtime services ----
  static std::pair<std::u16string, std::string> var_key(const CHAR16* n, const EFI_GUID* g) {
    // Name and GUID together form the key, so the same name under another GUID is a different
    // variable.
    return {std::u16string(n, u16len(n)), guid_key(*g)};
  }

  static EFI_STATUS GetVariable(const CHAR16* n, const EFI_GUID* g, UINT32* attrs, UINTN* size, void* data) {
    Firmware& f = F();
    Call c = with_guid(make("GetVariable", {P(n), P(g), P(attrs), size ? *size : 0, P(data)}), g);
    if (n) c.text = utf16_to_utf8(n, u16len(n));
    return f.serve(c, [&](Call&) -> EFI_STATUS {
      if (!n || !g || !size) return EFI_INVALID_PARAMETER;
      auto it = f.vars_.find(var_key(n, g));
      if (it == f.vars_.end()) return EFI_NOT_FOUND;
      UINTN len = static_cast<UINTN>(it->second.data.size());
      // The length test comes first, so a query with size 0 and no buffer works. A null buffer is
      // an error only when there are bytes to copy, and the attributes are written on success
      // alone.
      if (*size < len) {
        *size = len;
        return EFI_BUFFER_TOO_SMALL;
      }
      if (!data && len) return EFI_INVALID_PARAMETER;
      if (len) memcpy(data, it->second.data.data(), len);
      *size = len;
      if (attrs) *attrs = it->second.attributes;
      return EFI_SUCCESS;
    });
  }

  static EFI_STATUS SetVariable(const CHAR16* n, const EFI_GUID* g, UINT32 attrs, UINTN size, const void* data) {
    Firmware& f = F();
    Call c = with_guid(make("SetVariable", {P(n), P(g), attrs, size, P(data)}), g);
    if (n) c.text = utf16_to_utf8(n, u16len(n));
    return f.serve(c, [&](Call&) -> EFI_STATUS {
      if (!n || !g || !*n) return EFI_INVALID_PARAMETER;
      auto k = var_key(n, g);
      // As in UEFI, a size of 0 or no attributes deletes the variable, and data is not looked at
      // in that case.
      if (size == 0 || attrs == 0) {
        return f.vars_.erase(k) ? EFI_SUCCESS : EFI_NOT_FOUND;
      }
      if (!data) return EFI_INVALID_PARAMETER;
      const uint8_t* b = static_cast<const uint8_t*>(data);
      f.vars_[k] = {attrs, std::vector<uint8_t>(b, b + size)};
      return EFI_SUCCESS;
    });
  }

  static EFI_STATUS SetVirtualAddressMap(UINTN size, UINTN dsize, UINT32 ver, EFI_MEMORY_DESCRIPTOR* map) {
    Firmware& f = F();
    return f.serve(make("SetVirtualAddressMap", {size, dsize, ver, P(map)}), [&](Call&) -> EFI_STATUS {
      // dsize is tested for 0 before it divides. The size must be a whole number of descriptors.
      if (!map || dsize == 0 || size % dsize) return EFI_INVALID_PARAMETER;
      f.virtual_map_set = true;
      // Records whether the call came before ExitBootServices. The map is then copied, so that a
      // test can read it after the caller's buffer is gone.
      f.virtual_map_before_exit = !f.boot_services_exited;
      f.virtual_map_desc_size = dsize;
      const uint8_t* b = reinterpret_cast<const uint8_t*>(map);
      f.virtual_map.assign(b, b + size);
      return EFI_SUCCESS;
    });
  }

  static EFI_STATUS GetTime(EFI_TIME* t, void* caps) {
    Firmware& f = F();
    return f.serve(make("GetTime", {P(t), P(caps)}), [&](Call&) -> EFI_STATUS {
      // The time returned is a constant, so results don't depend on the host's clock.
      if (!t) return EFI_INVALID_PARAMETER;
      *t = EFI_TIME{2026, 12, 26, 5, 0, 0, 0, 0, 0x7ff, 0, 0};
      return EFI_SUCCESS;
    });
  }

  static void ResetSystem(EFI_RESET_TYPE type, EFI_STATUS st, UINTN size, const void* data) {
    // The call is only logged and then returns, unlike a real reset, so the caller's next
    // statements do run.
    F().serve(make("ResetSystem", {type, st, size, P(data)}), [&](Call&) { return EFI_SUCCESS; });
  }
};

// ---------------------------------------------------------------------------
// Firmware
// ---------------------------------------------------------------------------
Firmware::Firmware() {
  // The services find their object through g_current, so a second one would take over calls meant
  // for the first. The check comes before anything is overwritten.
  if (g_current) {
    fprintf(stderr, "fake firmware: only one Firmware at a time\n");
    abort();
  }
  g_current = this;
  // The registers and the kernel size live outside this object, so they are reset here to keep one
  // test's values from reaching the next.
  cpu = CpuRegs{};
  set_unpacked_kernel_size(0x800000);

  using I = Impl;
  bs_.Hdr.Signature = 0x56524553544f4f42ull;  // "BOOTSERV"
  // The major version is in the upper 16 bits and the minor version, times ten, in the lower: 2
  // and 70 mean 2.7.
  bs_.Hdr.Revision = (2u << 16) | 70;
  bs_.Hdr.HeaderSize = sizeof bs_;
  // Lambdas without captures convert to the plain function pointers that the tables hold; the
  // longer services are static members of Impl for the same reason.
  bs_.RaiseTPL = [](EFI_TPL t) -> EFI_TPL {
    current().serve("RaiseTPL", {t}, [](Call&) { return EFI_SUCCESS; });
    // Priority levels are not tracked, so the old level is always given as 4, the application
    // level.
    return 4;
  };
  bs_.RestoreTPL = [](EFI_TPL t) { current().serve("RestoreTPL", {t}, [](Call&) { return EFI_SUCCESS; }); };
  bs_.AllocatePages = I::AllocatePages;
  bs_.FreePages = I::FreePages;
  bs_.GetMemoryMap = I::GetMemoryMap;
  bs_.AllocatePool = I::AllocatePool;
  bs_.FreePool = I::FreePool;
  bs_.CreateEvent = I::CreateEvent;
  bs_.SetTimer = I::SetTimer;
  bs_.WaitForEvent = I::WaitForEvent;
  bs_.SignalEvent = I::SignalEvent;
  bs_.CloseEvent = I::CloseEvent;
  bs_.CheckEvent = I::CheckEvent;
  bs_.InstallProtocolInterface = I::InstallProtocolInterface;
  bs_.ReinstallProtocolInterface = I::ReinstallProtocolInterface;
  bs_.UninstallProtocolInterface = I::UninstallProtocolInterface;
  bs_.HandleProtocol = I::HandleProtocol;
  bs_.RegisterProtocolNotify = [](const EFI_GUID* g, EFI_EVENT e, void** r) {
    return current().serve("RegisterProtocolNotify", {P(g), P(e), P(r)}, [](Call&) { return EFI_UNSUPPORTED; });
  };
  bs_.LocateHandle = I::LocateHandle;
  bs_.LocateDevicePath = I::LocateDevicePath;
  bs_.InstallConfigurationTable = I::InstallConfigurationTable;
  bs_.LoadImage = [](BOOLEAN b, EFI_HANDLE p, EFI_DEVICE_PATH_PROTOCOL* d, void* s, UINTN n, EFI_HANDLE* o) {
    return current().serve("LoadImage", {b, P(p), P(d), P(s), n, P(o)}, [](Call&) { return EFI_UNSUPPORTED; });
  };
  bs_.StartImage = [](EFI_HANDLE h, UINTN* n, CHAR16** d) {
    return current().serve("StartImage", {P(h), P(n), P(d)}, [](Call&) { return EFI_UNSUPPORTED; });
  };
  bs_.Exit = [](EFI_HANDLE h, EFI_STATUS s, UINTN n, CHAR16* d) {
    return current().serve("Exit", {P(h), s, n, P(d)}, [](Call&) { return EFI_UNSUPPORTED; });
  };
  bs_.UnloadImage = [](EFI_HANDLE h) {
    return current().serve("UnloadImage", {P(h)}, [](Call&) { return EFI_UNSUPPORTED; });
  };
  bs_.ExitBootServices = I::ExitBootServices;
  bs_.GetNextMonotonicCount = [](UINT64* c) {
    return current().serve("GetNextMonotonicCount", {P(c)}, [c](Call&) {
      // Static, so the count runs on from one Firmware to the next.
      static uint64_t n = 0;
      if (!c) return EFI_INVALID_PARAMETER;
      *c = ++n;
      return EFI_SUCCESS;
    });
  };
  bs_.Stall = I::Stall;
  bs_.SetWatchdogTimer = [](UINTN t, UINT64 c, UINTN n, CHAR16* d) {
    return current().serve("SetWatchdogTimer", {t, c, n, P(d)}, [](Call&) { return EFI_SUCCESS; });
  };
  bs_.ConnectController = [](EFI_HANDLE h, EFI_HANDLE* d, EFI_DEVICE_PATH_PROTOCOL* p, BOOLEAN r) {
    return current().serve("ConnectController", {P(h), P(d), P(p), r}, [](Call&) { return EFI_SUCCESS; });
  };
  bs_.DisconnectController = [](EFI_HANDLE h, EFI_HANDLE d, EFI_HANDLE c) {
    return current().serve("DisconnectController", {P(h), P(d), P(c)}, [h](Call&) {
      return current().is_handle(h) ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
    });
  };
  bs_.OpenProtocol = I::OpenProtocol;
  bs_.CloseProtocol = I::CloseProtocol;
  bs_.OpenProtocolInformation = [](EFI_HANDLE h, const EFI_GUID* g, void** b, UINTN* n) {
    return current().serve("OpenProtocolInformation", {P(h), P(g), P(b), P(n)}, [](Call&) { return EFI_UNSUPPORTED; });
  };
  bs_.ProtocolsPerHandle = [](EFI_HANDLE h, EFI_GUID*** b, UINTN* n) {
    return current().serve("ProtocolsPerHandle", {P(h), P(b), P(n)}, [](Call&) { return EFI_UNSUPPORTED; });
  };
  bs_.LocateHandleBuffer = I::LocateHandleBuffer;
  bs_.LocateProtocol = I::LocateProtocol;
  bs_.InstallMultipleProtocolInterfaces = I::InstallMultipleProtocolInterfaces;
  bs_.UninstallMultipleProtocolInterfaces = I::UninstallMultipleProtocolInterfaces;
  bs_.CalculateCrc32 = [](const void* d, UINTN n, UINT32* out) {
    // Capturing the locals by reference works because serve() runs the body before it returns.
    return current().serve("CalculateCrc32", {P(d), n, P(out)}, [&](Call&) {
      if (!d || !out || !n) return EFI_INVALID_PARAMETER;
      *out = crc32(static_cast<const uint8_t*>(d), n);
      return EFI_SUCCESS;
    });
  };
  bs_.CopyMem = [](void* d, const void* s, UINTN n) {
    current().serve("CopyMem", {P(d), P(s), n}, [&](Call&) {
      // memmove, because UEFI allows the two buffers of CopyMem to overlap.
      memmove(d, s, n);
      return EFI_SUCCESS;
    });
  };
  bs_.SetMem = [](void* d, UINTN n, UINT8 v) {
    current().serve("SetMem", {P(d), n, v}, [&](Call&) {
      memset(d, v, n);
      return EFI_SUCCESS;
    });
  };
  bs_.CreateEventEx = [](UINT32 t, EFI_TPL p, EFI_EVENT_NOTIFY fn, const void* c, const EFI_GUID* g, EFI_EVENT* e) {
    // Built with make and with_guid because the overload of serve() that takes a name has no place
    // for a GUID.
    return current().serve(I::with_guid(I::make("CreateEventEx", {t, p, P(reinterpret_cast<void*>(fn)), P(c), P(g), P(e)}), g),
                           [](Call&) { return EFI_UNSUPPORTED; });
  };

  rt_.Hdr.Signature = 0x56524553544e5552ull;  // "RUNTSERV"
  rt_.Hdr.Revision = bs_.Hdr.Revision;
  rt_.Hdr.HeaderSize = sizeof rt_;
  rt_.GetTime = I::GetTime;
  rt_.SetTime = [](EFI_TIME* t) { return current().serve("SetTime", {P(t)}, [](Call&) { return EFI_UNSUPPORTED; }); };
  rt_.GetWakeupTime = [](BOOLEAN* a, BOOLEAN* b, EFI_TIME* t) {
    return current().serve("GetWakeupTime", {P(a), P(b), P(t)}, [](Call&) { return EFI_UNSUPPORTED; });
  };
  rt_.SetWakeupTime = [](BOOLEAN a, EFI_TIME* t) {
    return current().serve("SetWakeupTime", {a, P(t)}, [](Call&) { return EFI_UNSUPPORTED; });
  };
  rt_.SetVirtualAddressMap = I::SetVirtualAddressMap;
  rt_.ConvertPointer = [](UINTN d, void** p) {
    return current().serve("ConvertPointer", {d, P(p)}, [](Call&) { return EFI_SUCCESS; });
  };
  rt_.GetVariable = I::GetVariable;
  rt_.GetNextVariableName = [](UINTN* n, CHAR16* s, EFI_GUID* g) {
    return current().serve("GetNextVariableName", {P(n), P(s), P(g)}, [](Call&) { return EFI_UNSUPPORTED; });
  };
  rt_.SetVariable = I::SetVariable;
  rt_.GetNextHighMonotonicCount = [](UINT32* c) {
    return current().serve("GetNextHighMonotonicCount", {P(c)}, [](Call&) { return EFI_UNSUPPORTED; });
  };
  rt_.ResetSystem = I::ResetSystem;
  rt_.UpdateCapsule = [](void** c, UINTN n, EFI_PHYSICAL_ADDRESS s) {
    return current().serve("UpdateCapsule", {P(c), n, s}, [](Call&) { return EFI_UNSUPPORTED; });
  };
  rt_.QueryCapsuleCapabilities = [](void** c, UINTN n, UINT64* m, EFI_RESET_TYPE* t) {
    return current().serve("QueryCapsuleCapabilities", {P(c), n, P(m), P(t)}, [](Call&) { return EFI_UNSUPPORTED; });
  };
  rt_.QueryVariableInfo = [](UINT32 a, UINT64* b, UINT64* c, UINT64* d) {
    return current().serve("QueryVariableInfo", {a, P(b), P(c), P(d)}, [](Call&) { return EFI_UNSUPPORTED; });
  };

  conout_.Reset = [](EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, BOOLEAN b) {
    return current().serve("ConOut.Reset", {b}, [](Call&) { return EFI_SUCCESS; });
  };
  conout_.OutputString = I::OutputString;
  conout_.TestString = [](EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, const CHAR16* s) {
    return current().serve("TestString", {P(s)}, [](Call&) { return EFI_SUCCESS; });
  };
  conout_.QueryMode = [](EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, UINTN m, UINTN* c, UINTN* r) {
    return current().serve("QueryMode", {m, P(c), P(r)}, [&](Call&) {
      // Mode 0 is the single text mode, in line with the MaxMode of 1 set below.
      if (m != 0 || !c || !r) return EFI_UNSUPPORTED;
      *c = 80;
      *r = 25;
      return EFI_SUCCESS;
    });
  };
  conout_.SetMode = [](EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, UINTN m) {
    return current().serve("SetMode", {m}, [m](Call&) { return m == 0 ? EFI_SUCCESS : EFI_UNSUPPORTED; });
  };
  conout_.SetAttribute = [](EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, UINTN a) {
    return current().serve("SetAttribute", {a}, [](Call&) { return EFI_SUCCESS; });
  };
  conout_.ClearScreen = [](EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*) {
    return current().serve("ClearScreen", {}, [](Call&) { return EFI_SUCCESS; });
  };
  conout_.SetCursorPosition = [](EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, UINTN c, UINTN r) {
    return current().serve("SetCursorPosition", {c, r}, [](Call&) { return EFI_SUCCESS; });
  };
  conout_.EnableCursor = [](EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, BOOLEAN b) {
    return current().serve("EnableCursor", {b}, [](Call&) { return EFI_SUCCESS; });
  };
  conout_mode_.MaxMode = 1;
  conout_mode_.CursorVisible = 1;
  conout_.Mode = &conout_mode_;

  conin_.Reset = [](EFI_SIMPLE_TEXT_INPUT_PROTOCOL*, BOOLEAN b) {
    return current().serve("ConIn.Reset", {b}, [](Call&) { return EFI_SUCCESS; });
  };
  conin_.ReadKeyStroke = I::ReadKeyStroke;
  {
    // Made directly and not through CreateEvent, so that the call log starts out empty. It must
    // exist before WaitForKey is set from it.
    auto ev = std::make_unique<Event>();
    ev->type = EVT_NOTIFY_WAIT;
    ev->is_key_event = true;
    key_event_ = ev.get();
    events_.push_back(std::move(ev));
  }
  conin_.WaitForKey = key_event_;

  // Image, device and console are separate handles, so a console protocol is not found on the
  // image handle.
  image_handle_ = new_handle();
  device_handle_ = new_handle();
  console_handle_ = new_handle();
  install_protocol(console_handle_, EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID, &conout_);
  install_protocol(console_handle_, EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID, &conin_);

  loaded_image_.Revision = 0x1000;
  loaded_image_.SystemTable = &st_;
  loaded_image_.DeviceHandle = device_handle_;
  // The base is that of the loader code region in the default map, whose 8 MiB have room for this
  // size. No host memory is mapped there, so the address is for arithmetic and not for reading.
  loaded_image_.ImageBase = reinterpret_cast<void*>(0x8e000000u);
  loaded_image_.ImageSize = 0x650800;
  loaded_image_.ImageCodeType = EfiLoaderCode;
  loaded_image_.ImageDataType = EfiLoaderData;
  install_protocol(image_handle_, EFI_LOADED_IMAGE_PROTOCOL_GUID, &loaded_image_);

  st_.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  st_.Hdr.Revision = bs_.Hdr.Revision;
  st_.Hdr.HeaderSize = sizeof st_;
  // Points into vendor_, so that string must not change while the table is in use.
  st_.FirmwareVendor = const_cast<CHAR16*>(vendor_.c_str());
  st_.FirmwareRevision = 0x10000;
  st_.ConsoleInHandle = console_handle_;
  st_.ConIn = &conin_;
  st_.ConsoleOutHandle = console_handle_;
  st_.ConOut = &conout_;
  st_.StandardErrorHandle = console_handle_;
  st_.StdErr = &conout_;
  st_.RuntimeServices = &rt_;
  st_.BootServices = &bs_;
  st_.NumberOfTableEntries = 0;
  st_.ConfigurationTable = nullptr;

  // This only describes memory. Pages get host memory when AllocatePages hands them out.
  map_ = default_memory_map();
}

Firmware::~Firmware() {
  // Giving the ranges back lets the next Firmware map the same fixed addresses. Blocks that a test
  // left allocated are released as well.
  for (auto [s, n] : mapped_) munmap(reinterpret_cast<void*>(static_cast<uintptr_t>(s)), n);
  for (auto& b : pool_) free(b.address);
  g_current = nullptr;
}

void Firmware::set_load_options(const std::u16string& text, bool with_nul) {
  // c_str() ends in a zero unit, so one extra unit copies the terminator. The size is in bytes:
  // two characters with the terminator give 6. With no bytes at all, the pointer is null.
  size_t units = text.size() + (with_nul ? 1 : 0);
  load_options_.assign(reinterpret_cast<const uint8_t*>(text.c_str()),
                       reinterpret_cast<const uint8_t*>(text.c_str()) + units * 2);
  loaded_image_.LoadOptions = load_options_.empty() ? nullptr : load_options_.data();
  loaded_image_.LoadOptionsSize = static_cast<uint32_t>(load_options_.size());
}

void Firmware::set_load_options_raw(const void* data, uint32_t size_bytes) {
  // Null data keeps the size it was given, so a test can present a null pointer with a length that
  // is not zero.
  if (!data) {
    load_options_.clear();
    loaded_image_.LoadOptions = nullptr;
    loaded_image_.LoadOptionsSize = size_bytes;
    return;
  }
  const uint8_t* b = static_cast<const uint8_t*>(data);
  load_options_.assign(b, b + size_bytes);
  loaded_image_.LoadOptions = load_options_.data();
  loaded_image_.LoadOptionsSize = size_bytes;
}

int Firmware::count(const std::string& name) const {
  int n = 0;
  for (auto& c : calls_) n += c.name == name;
  return n;
}

// The result points at the log's own records and not at copies, oldest first.
std::vector<const Call*> Firmware::calls_of(const std::string& name) const {
  std::vector<const Call*> out;
  for (auto& c : calls_)
    if (c.name == name) out.push_back(&c);
  return out;
}

// Searches from the newest record backwards; null means that the service was not called.
const Call* Firmware::last(const std::string& name) const {
  for (auto it = calls_.rbegin(); it != calls_.rend(); ++it)
    if (it->name == name) return &*it;
  return nullptr;
}

std::vector<std::string> Firmware::call_names() const {
  std::vector<std::string> out;
  for (auto& c : calls_) out.push_back(c.name);
  return out;
}

// An nth of 0 and an empty predicate match any call of this name, and times of -1 doesn't run out.
Firmware::Rule& Firmware::fail(const std::string& name, EFI_STATUS status) {
  rules_.push_back(Rule{name, 0, nullptr, status, -1, 0});
  return rules_.back();
}

// nth starts at 1 and counts from the creation of the Firmware, not from this call. The rule fires
// once.
Firmware::Rule& Firmware::fail_nth(const std::string& name, uint32_t nth, EFI_STATUS status) {
  rules_.push_back(Rule{name, nth, nullptr, status, 1, 0});
  return rules_.back();
}

// times is the number of calls to fail; calls that the predicate turns down don't use it up.
Firmware::Rule& Firmware::fail_when(const std::string& name, std::function<bool(const Call&)> when,
                                    EFI_STATUS status, int times) {
  rules_.push_back(Rule{name, 0, std::move(when), status, times, 0});
  return rules_.back();
}

// The function runs before the rules and the service itself, and it gets the logged record, which
// it may change.
void Firmware::before(const std::string& name, std::function<void(Call&)> fn) {
  hooks_.push_back({name, std::move(fn)});
}

EFI_STATUS Firmware::serve(Call call, const std::function<EFI_STATUS(Call&)>& body) {
  // The record goes into the log before any work is done, so calls made from inside a hook or body
  // get higher numbers. seq starts at 0 over all calls, nth at 1 for the name.
  call.seq = static_cast<uint32_t>(calls_.size());
  call.nth = ++per_name_[call.name];
  call.after_exit = boot_services_exited;
  size_t idx = calls_.size();
  calls_.push_back(call);
  // Hooks come before the rules, so a predicate sees what a hook changed in the record. The name
  // and number are matched against the call as it came in.
  for (auto& [name, fn] : hooks_)
    if (name == call.name) fn(calls_[idx]);
  // The first rule that matches decides, and the body then doesn't run, so an injected failure
  // changes no state. A rule whose times has reached 0 is spent; a negative value is not counted
  // down.
  for (auto& r : rules_) {
    if (r.name != call.name || r.times == 0) continue;
    if (r.nth && r.nth != call.nth) continue;
    if (r.when && !r.when(calls_[idx])) continue;
    if (r.times > 0) --r.times;
    ++r.fired;
    calls_[idx].result = r.status;
    calls_[idx].injected = true;
    return r.status;
  }
  // The body gets a copy, because calls logged from within it can move the records. The copy is
  // written back by index, with the result and anything the body added.
  Call working = calls_[idx];
  EFI_STATUS s = body(working);
  working.result = s;
  calls_[idx] = working;  // the body may have logged calls of its own
  return s;
}

EFI_STATUS Firmware::serve(const char* name, std::initializer_list<uint64_t> args,
                           const std::function<EFI_STATUS(Call&)>& body) {
  Call c;
  c.name = name;
  c.args = args;
  return serve(std::move(c), body);
}

void Firmware::set_memory_map(const std::vector<Region>& regions) {
  map_ = regions;
  // Replacing the map makes maps fetched earlier stale, just as an allocation would.
  ++map_key_;
}

// Read from the map itself, so a partial free shows up as a smaller entry. Neighbouring
// allocations stay separate, since only free regions are joined.
std::vector<PageAllocation> Firmware::page_allocations() const {
  std::vector<PageAllocation> out;
  for (auto& r : map_)
    if (r.owned) out.push_back({r.start, r.pages, r.type});
  return out;
}

const PoolBlock* Firmware::pool_block(const void* address) const {
  for (auto& b : pool_)
    if (b.address == address) return &b;
  return nullptr;
}

bool Firmware::backed(uint64_t address, uint64_t bytes) const {
  // One mapping must cover the whole range; two that merely touch don't count together.
  for (auto [s, n] : mapped_)
    if (address >= s && address + bytes <= s + n) return true;
  return false;
}

std::u16string Firmware::conout_text() const {
  std::u16string s;
  for (auto& c : conout_calls) s += c;
  return s;
}

std::string Firmware::conout_utf8() const {
  std::u16string s = conout_text();
  return utf16_to_utf8(s.data(), s.size());
}

// The time is a point on the virtual clock and not a delay from now; 0 makes the key ready at
// once.
void Firmware::push_key(uint16_t scan, char16_t unicode, uint64_t at_100ns) { keys_.push_back({scan, unicode, at_100ns}); }

EFI_HANDLE Firmware::new_handle() {
  auto o = std::make_unique<HandleObj>();
  // Handles are not removed from the list, so the numbers start at 1 and are not used twice.
  o->id = static_cast<uint32_t>(handles_.size() + 1);
  // Taken before the move, which leaves o empty.
  EFI_HANDLE h = o.get();
  handles_.push_back(std::move(o));
  return h;
}

EFI_HANDLE Firmware::install_protocol(EFI_HANDLE handle, const EFI_GUID& guid, void* interface) {
  // The direct way in for test setup: it is not logged, a null handle makes a new one, and a
  // protocol already present gets the new interface. An unknown handle is a mistake in the test
  // and aborts.
  if (!handle) handle = new_handle();
  HandleObj* o = Impl::handle_of(*this, handle);
  if (!o) {
    fprintf(stderr, "fake firmware: install_protocol on an unknown handle\n");
    abort();
  }
  for (auto& p : o->protocols) {
    if (guid_equal(p.first, guid)) {
      p.second = interface;
      return handle;
    }
  }
  o->protocols.push_back({guid, interface});
  return handle;
}

void Firmware::uninstall_protocol(EFI_HANDLE handle, const EFI_GUID& guid) {
  HandleObj* o = Impl::handle_of(*this, handle);
  // A missing handle or protocol is passed over in silence, so a caller that has to report it must
  // check first.
  if (!o) return;
  for (size_t i = 0; i < o->protocols.size(); ++i) {
    if (guid_equal(o->protocols[i].first, guid)) {
      o->protocols.erase(o->protocols.begin() + i);
      return;
    }
  }
}

// Null can mean that the protocol is absent or that it has no interface; has_protocol tells the
// two apart.
void* Firmware::protocol(EFI_HANDLE handle, const EFI_GUID& guid) const {
  HandleObj* o = Impl::handle_of(*this, handle);
  if (!o) return nullptr;
  for (auto& p : o->protocols)
    if (guid_equal(p.first, guid)) return p.second;
  return nullptr;
}

bool Firmware::has_protocol(EFI_HANDLE handle, const EFI_GUID& guid) const {
  HandleObj* o = Impl::handle_of(*this, handle);
  if (!o) return false;
  for (auto& p : o->protocols)
    if (guid_equal(p.first, guid)) return true;
  return false;
}

bool Firmware::is_handle(EFI_HANDLE handle) const { return Impl::handle_of(*this, handle) != nullptr; }

void* Firmware::config_table(const EFI_GUID& guid) const {
  for (auto& e : config_)
    if (guid_equal(e.VendorGuid, guid)) return e.VendorTable;
  return nullptr;
}

void Firmware::add_config_table(const EFI_GUID& guid, void* table) {
  // Appends without looking for the same GUID, so a test can set up duplicates; config_table then
  // finds the first. The call is not logged and the map key stays as it is.
  config_.push_back({guid, table});
  st_.NumberOfTableEntries = static_cast<UINTN>(config_.size());
  st_.ConfigurationTable = config_.data();
}

void Firmware::set_variable(const std::u16string& name, const EFI_GUID& guid, uint32_t attributes,
                            const std::vector<uint8_t>& data) {
  // Stored without a logged call, so no rule can block it. Empty data makes a variable of length 0
  // here, whereas the SetVariable service would delete it.
  vars_[{name, guid_key(guid)}] = {attributes, data};
}

const Firmware::Variable* Firmware::variable(const std::u16string& name, const EFI_GUID& guid) const {
  auto it = vars_.find({name, guid_key(guid)});
  return it == vars_.end() ? nullptr : &it->second;
}

}  // namespace fake
