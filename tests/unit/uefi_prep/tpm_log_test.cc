// TPM event log copy under the fake firmware, over logs built byte by byte.
#include "uefi/tpm_log.h"

#include <sys/mman.h>

#include <cstring>

#include "doubles.h"
#include "uefi/efi/tcg2.h"

namespace {

using namespace prep;

constexpr uint16_t kSha1 = 0x0004, kSha256 = 0x000b;

struct Bytes : std::vector<uint8_t> {
  Bytes& u8(uint8_t v) { push_back(v); return *this; }
  Bytes& u16(uint16_t v) { return u8(v & 0xff).u8(v >> 8); }
  Bytes& u32(uint32_t v) { return u16(v & 0xffff).u16(v >> 16); }
  Bytes& fill(size_t n, uint8_t v) { insert(end(), n, v); return *this; }
  Bytes& add(const std::vector<uint8_t>& b) { insert(end(), b.begin(), b.end()); return *this; }
};

struct Alg {
  uint16_t id, size;
};

// The header event of a crypto-agile log (a TCG_PCR_EVENT carrying the
// TCG_EfiSpecIDEventStruct).
Bytes spec_id_event(const std::vector<Alg>& algs, const char* signature = "Spec ID Event03") {
  Bytes data;
  char sig[16] = {};
  std::strncpy(sig, signature, sizeof sig);
  data.insert(data.end(), sig, sig + 16);
  data.u32(0).u8(0).u8(2).u8(0).u8(2).u32(static_cast<uint32_t>(algs.size()));
  for (const Alg& a : algs) data.u16(a.id).u16(a.size);
  data.u8(0);  // vendorInfoSize
  Bytes e;
  e.u32(0).u32(efi::EV_NO_ACTION).fill(20, 0).u32(static_cast<uint32_t>(data.size())).add(data);
  return e;
}

// A TCG_PCR_EVENT2 with the given digests (filled with a marker byte).
Bytes event2(uint32_t pcr, uint32_t type, const std::vector<Alg>& digests, size_t data_size) {
  Bytes e;
  e.u32(pcr).u32(type).u32(static_cast<uint32_t>(digests.size()));
  for (const Alg& a : digests) e.u16(a.id).fill(a.size, 0xd0);
  e.u32(static_cast<uint32_t>(data_size)).fill(data_size, 0xee);
  return e;
}

// A TCG 1.2 TCG_PCR_EVENT.
Bytes event1(uint32_t pcr, size_t data_size) {
  Bytes e;
  e.u32(pcr).u32(13).fill(20, 0x51).u32(static_cast<uint32_t>(data_size)).fill(data_size, 0x61);
  return e;
}

const std::vector<Alg> kBanks = {{kSha1, 20}, {kSha256, 32}};

// TCG2 protocol with scripted GetEventLog answers per format.
struct Tcg2 {
  efi::EFI_TCG2_PROTOCOL proto{};
  struct Answer {
    efi::EFI_STATUS status = efi::EFI_UNSUPPORTED;
    uint64_t location = 0, last = 0;
  } answer[3];
  std::vector<uint32_t> formats;

  Tcg2() { proto.GetEventLog = &GetEventLog; }
  static efi::EFI_STATUS GetEventLog(efi::EFI_TCG2_PROTOCOL* self, efi::EFI_TCG2_EVENT_LOG_FORMAT format,
                                     efi::EFI_PHYSICAL_ADDRESS* location, efi::EFI_PHYSICAL_ADDRESS* last,
                                     efi::BOOLEAN* truncated) {
    auto* t = reinterpret_cast<Tcg2*>(self);
    return fake::current().serve("Tcg2.GetEventLog", {format}, [&](fake::Call&) {
      t->formats.push_back(format);
      const Answer& a = t->answer[format < 3 ? format : 0];
      if (a.status == efi::EFI_SUCCESS) {
        *location = a.location;
        *last = a.last;
        *truncated = 0;
      }
      return a.status;
    });
  }
};

class TpmLogTest : public PrepTest {
 public:
  TpmLogTest() { fw.install_protocol(fw.new_handle(), efi::EFI_TCG2_PROTOCOL_GUID, &tcg2); }

  // Offers `log` in the given format, its last event starting at `last_at`.
  void offer(const Bytes& log, size_t last_at, uint32_t format = efi::EFI_TCG2_EVENT_LOG_FORMAT_TCG_2) {
    this->log = log;
    tcg2.answer[format] = {efi::EFI_SUCCESS, addr(this->log.data()), addr(this->log.data()) + last_at};
  }

  const tpm_log_record* record() const {
    return static_cast<const tpm_log_record*>(fw.config_table(ORVEK_TPM_LOG_CONFIG_GUID));
  }
  std::vector<uint8_t> copied() const {
    return std::vector<uint8_t>(record()->log_data, record()->log_data + record()->log_size);
  }

  Tcg2 tcg2;
  Bytes log;
};

TEST_F(TpmLogTest, CryptoAgileLogIsCopiedWhole) {
  Bytes l = spec_id_event(kBanks);
  l.add(event2(0, 8, kBanks, 10));
  const size_t last_at = l.size();
  l.add(event2(9, 6, {{kSha256, 32}, {kSha1, 20}}, 39));  // any order of banks
  offer(l, last_at);
  save_tpm_event_log();

  ASSERT_NE(record(), nullptr);
  EXPECT_EQ(record()->log_format, 2);
  EXPECT_EQ(record()->log_size, l.size());
  EXPECT_EQ(copied(), static_cast<std::vector<uint8_t>&>(l));
  EXPECT_EQ(record()->final_preboot_size, 0u);  // no final-events table
  const fake::PoolBlock* block = fw.pool_block(record());
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->memory_type, efi::EfiACPIReclaimMemory);
  ASSERT_EQ(block->size, l.size() + 12);
  const uint8_t* tail = reinterpret_cast<const uint8_t*>(record()) + 9 + l.size();
  EXPECT_EQ(tail[0] | tail[1] | tail[2], 0);
  EXPECT_EQ(tcg2.formats, (std::vector<uint32_t>{2}));
  EXPECT_TRUE(messages.empty());
}

TEST_F(TpmLogTest, Tcg12OnlyLogIsTakenAsFormatOne) {
  Bytes l = event1(0, 5);
  const size_t last_at = l.size();
  l.add(event1(4, 17));
  offer(l, last_at, efi::EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2);
  // A final-events table is only read for crypto-agile logs.
  Bytes fin;
  fin.u32(1).u32(0).u32(1).u32(0).add(event2(0, 8, kBanks, 4));
  fw.add_config_table(efi::EFI_TCG2_FINAL_EVENTS_TABLE_GUID, fin.data());
  save_tpm_event_log();

  ASSERT_NE(record(), nullptr);
  EXPECT_EQ(tcg2.formats, (std::vector<uint32_t>{2, 1}));
  EXPECT_EQ(record()->log_format, 1);
  EXPECT_EQ(record()->log_size, last_at + 32 + 17);
  EXPECT_EQ(copied(), static_cast<std::vector<uint8_t>&>(l));
  EXPECT_EQ(record()->final_preboot_size, 0u);
}

TEST_F(TpmLogTest, NoLogMeansNoTableAndNoMessage) {
  // No log in either format; a log at location 0 counts as none.
  for (uint64_t location : {uint64_t{1}, uint64_t{0}}) {
    tcg2.answer[2] = tcg2.answer[1] = {location ? efi::EFI_UNSUPPORTED : efi::EFI_SUCCESS, 0, 0};
    save_tpm_event_log();
    EXPECT_EQ(record(), nullptr);
  }
  EXPECT_EQ(fw.count("AllocatePool"), 0);
  EXPECT_TRUE(messages.empty());
}

TEST_F(TpmLogTest, WithoutTcg2NothingIsAsked) {
  fw.fail("LocateProtocol", efi::EFI_NOT_FOUND);
  save_tpm_event_log();
  EXPECT_EQ(fw.count("Tcg2.GetEventLog"), 0);
  EXPECT_EQ(record(), nullptr);
  EXPECT_TRUE(messages.empty());
}

TEST_F(TpmLogTest, LastEntryZeroGivesAnEmptyRecord) {
  offer(spec_id_event(kBanks), 0);
  tcg2.answer[2].last = 0;
  save_tpm_event_log();
  ASSERT_NE(record(), nullptr);
  EXPECT_EQ(record()->log_size, 0u);
  EXPECT_EQ(fw.pool_block(record())->size, 12u);
}

// Events the length walk does not accept are left out of the copy: the log
// then ends where the last event begins.
TEST_F(TpmLogTest, UnacceptedLastEventIsLeftOut) {
  struct Case {
    const char* what;
    Bytes header;
    Bytes last;
  } cases[] = {
      {"header without the signature", spec_id_event(kBanks, "Spec ID Event02"), event2(9, 6, kBanks, 8)},
      {"hash algorithm not in the header", spec_id_event(kBanks), event2(9, 6, {{kSha1, 20}, {0x0c, 48}}, 8)},
      {"digest count differs from the header", spec_id_event(kBanks), event2(9, 6, {{kSha1, 20}}, 8)},
      {"type and size both zero", spec_id_event(kBanks), event2(9, 0, kBanks, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes l = c.header;
    l.add(event2(0, 8, kBanks, 3));
    const size_t last_at = l.size();
    l.add(c.last);
    offer(l, last_at);
    save_tpm_event_log();
    ASSERT_NE(record(), nullptr);
    EXPECT_EQ(record()->log_size, last_at);
    EXPECT_EQ(0, std::memcmp(record()->log_data, l.data(), last_at));
    fw.bs()->InstallConfigurationTable(&ORVEK_TPM_LOG_CONFIG_GUID, nullptr);
  }
}

TEST_F(TpmLogTest, FinalEventsAreSummedUpToTheFirstUnacceptedOne) {
  Bytes l = spec_id_event(kBanks);
  const size_t last_at = l.size();
  l.add(event2(0, 8, kBanks, 2));
  offer(l, last_at);

  const Bytes a = event2(1, 5, kBanks, 0), b = event2(2, 5, kBanks, 20), c = event2(3, 5, kBanks, 7);
  Bytes fin;
  fin.u32(1).u32(0).u32(10).u32(0).add(a).add(b).add(c).add(event2(4, 5, {{kSha1, 20}}, 3)).add(a);
  fw.add_config_table(efi::EFI_TCG2_FINAL_EVENTS_TABLE_GUID, fin.data());
  save_tpm_event_log();
  ASSERT_NE(record(), nullptr);
  EXPECT_EQ(record()->final_preboot_size, a.size() + b.size() + c.size());

  // The count bounds the walk; a count of 0 reads no event at all.
  for (auto [count, expected] : {std::pair<uint32_t, size_t>{2, a.size() + b.size()}, {0, 0}}) {
    std::memcpy(fin.data() + 8, &count, 4);
    if (count == 0) std::memset(fin.data() + 16, 0xff, 8);  // garbage that must not be read
    fw.bs()->InstallConfigurationTable(&ORVEK_TPM_LOG_CONFIG_GUID, nullptr);
    save_tpm_event_log();
    EXPECT_EQ(record()->final_preboot_size, expected);
  }
}

// An accepted event whose size reaches past 4 GiB would wrap the walk back
// below the table, where it would go on reading: it ends the growth.
TEST_F(TpmLogTest, FinalEventReachingPastTheAddressSpaceEndsTheWalk) {
  Bytes l = spec_id_event(kBanks);
  offer(l, 0);

  const Bytes a = event2(1, 5, kBanks, 2);
  Bytes wrap = event2(2, 5, kBanks, 0);
  // Zero bytes before the table: where a wrapped pointer would land.
  Bytes buffer;
  buffer.fill(512, 0).u32(1).u32(0).u32(3).u32(0).add(a);
  const size_t wrap_at = buffer.size();
  buffer.add(wrap).add(a);
  const uint32_t wrap_address = addr(buffer.data() + wrap_at);
  // Its end lies 256 bytes past 4 GiB: the next event would be 256 bytes below it.
  const uint32_t length = 0u - 256u;
  const uint32_t event_size = length - static_cast<uint32_t>(wrap.size());
  std::memcpy(buffer.data() + buffer.size() - a.size() - 4, &event_size, 4);
  ASSERT_EQ(tcg2_event_length(buffer.data() + wrap_at, l.data()), length);
  ASSERT_GT(uint64_t{wrap_address} + length, 0x100000000ull);
  fw.add_config_table(efi::EFI_TCG2_FINAL_EVENTS_TABLE_GUID, buffer.data() + 512);
  save_tpm_event_log();
  ASSERT_NE(record(), nullptr);
  EXPECT_EQ(record()->final_preboot_size, a.size());
}

TEST_F(TpmLogTest, AllocationAndInstallFailures) {
  Bytes l = spec_id_event(kBanks);
  offer(l, 0);
  fw.fail_nth("AllocatePool", 1, efi::EFI_OUT_OF_RESOURCES);
  save_tpm_event_log();
  EXPECT_EQ(messages, (std::vector<std::string>{"\0013ERROR: Unable to allocate memory for event log\n"}));
  EXPECT_EQ(record(), nullptr);

  messages.clear();
  fw.fail_nth("InstallConfigurationTable", 1, efi::EFI_OUT_OF_RESOURCES);
  save_tpm_event_log();
  EXPECT_EQ(record(), nullptr);
  EXPECT_EQ(fw.count("FreePool"), 1);
  EXPECT_TRUE(fw.pool_blocks().empty());
  EXPECT_TRUE(messages.empty());
}

// Sizes the firmware reports cannot wrap into a short block that the copy
// would overrun: such a log is refused like a failed allocation.
TEST_F(TpmLogTest, WrappingLogSizesAreRefused) {
  Bytes one = event1(0, 5);
  Bytes huge = event1(0, 0);
  const uint32_t big = 0xfffffff0u;
  std::memcpy(huge.data() + 28, &big, 4);  // EventSize of the last event
  struct Case {
    const char* what;
    uint32_t format;
    Bytes log;
    int64_t last_offset;
  } cases[] = {
      {"last entry before the log", efi::EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, one, -64},
      {"last event size wraps", efi::EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, huge, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    messages.clear();
    fw.clear_log();
    log = c.log;
    tcg2.answer[2] = {};
    tcg2.answer[c.format] = {efi::EFI_SUCCESS, addr(log.data()), static_cast<uint64_t>(addr(log.data()) + c.last_offset)};
    save_tpm_event_log();
    EXPECT_EQ(record(), nullptr);
    EXPECT_EQ(fw.count("AllocatePool"), 0);
    EXPECT_EQ(messages, (std::vector<std::string>{"\0013ERROR: Unable to allocate memory for event log\n"}));
  }
}

// ---- records near 4 GiB ----
//
// No 32-bit process here can map the last page below 4 GiB (qemu-arm keeps
// 0xfffff000 for itself), so the tables go into the page below it. Reads
// past the top would go through that unmapped page or wrap to address 0;
// either faults. An event's fields lie in the mapped page or past the top;
// its data may stretch through the page above, where nothing reads it.
constexpr uint32_t kTopPage = 0xffffe000, kMappedEnd = 0xfffff000;
constexpr uint64_t kTop = 0x100000000ull;
constexpr uint16_t kBig = 0x0012;  // an algorithm whose digest spans the page above

// A crypto-agile event with its EventSize field as given (no data bytes).
Bytes event2_sized(const std::vector<Alg>& digests, uint64_t event_size) {
  Bytes e = event2(9, 5, digests, 0);
  const uint32_t size = static_cast<uint32_t>(event_size);
  std::memcpy(e.data() + e.size() - 4, &size, 4);
  return e;
}

class TpmLogTopTest : public TpmLogTest {
 public:
  void SetUp() override {
    void* want = ptr<void>(kTopPage);
    void* got = mmap(want, kMappedEnd - kTopPage, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (got != MAP_FAILED && got != want) munmap(got, kMappedEnd - kTopPage);
    ASSERT_EQ(got, want) << "the page below the top one is not mappable here";
    mapped_ = true;
    // The page above must stay unmapped for stray reads to fault.
    void* above = mmap(ptr<void>(kMappedEnd), 0x1000, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (above != MAP_FAILED) munmap(above, 0x1000);
    ASSERT_NE(above, ptr<void>(kMappedEnd)) << "the top page is mappable: the tables belong there";
  }
  void TearDown() override {
    if (mapped_) munmap(ptr<void>(kTopPage), kMappedEnd - kTopPage);
  }

  // Writes the part of `b` that lies in the mapped page, `b` placed at `at`.
  static void place(uint64_t at, const Bytes& b) {
    for (size_t i = 0; i < b.size(); ++i)
      if (at + i >= kTopPage && at + i < kMappedEnd) *ptr(at + i) = b[i];
  }

 private:
  bool mapped_ = false;
};

// A field that would reach past 4 GiB is not read: the event (or a header
// that does not fit) is not accepted. The length of an event whose fields
// all fit is given whole; where it ends is for the walk to judge.
TEST_F(TpmLogTopTest, EventLengthReadsNoFieldPastTheTop) {
  constexpr uint64_t at = kMappedEnd - 0x10;  // the last 16 mapped bytes
  Bytes list_past = spec_id_event({{kSha1, 20}});
  // numberOfAlgorithms 0x4000000: the digest-size list runs 256 MiB on.
  const uint32_t n = 0x4000000, data_size = 28 + 4 * n + 1;
  std::memcpy(list_past.data() + 28, &data_size, 4);
  std::memcpy(list_past.data() + 32 + 24, &n, 4);
  Bytes count_n;
  count_n.u32(9).u32(5).u32(n).u16(0xdead);  // its algorithm would be looked up along the list
  struct Case {
    const char* what;
    Bytes header;
    uint64_t header_at;  // 0: in ordinary memory
    Bytes event;
    uint64_t event_at;
    uint32_t expected;
  } cases[] = {
      {"all fields below the top", spec_id_event(kBanks), 0, event2_sized(kBanks, 0x2000), kTopPage + 0xf00,
       8 + 4 + 22 + 34 + 4 + 0x2000},
      {"digest count past the top", spec_id_event(kBanks), 0, {}, kTop - 8, 0},
      {"second hashAlg straddling the top", spec_id_event({{kSha256, 32}, {kBig, 0x1001}}), 0,
       event2_sized({{kBig, 0x1001}, {kSha256, 32}}, 0), at, 0},
      {"EventSize straddling the top", spec_id_event({{kBig, 0x1000}}), 0, event2_sized({{kBig, 0x1000}}, 0), at, 0},
      {"EventSize wholly past the top", spec_id_event({{kBig, 0x1002}}), 0, event2_sized({{kBig, 0x1002}}, 0), at, 0},
      {"header's digest-size list passing the top", list_past, kTopPage + 0x800, count_n, 0, 0},
      {"header's own fields passing the top", {}, kTop - 32, event2_sized(kBanks, 0), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint8_t* header = c.header.data();
    if (c.header_at) place(c.header_at, c.header), header = ptr(c.header_at);
    const uint8_t* event = c.event.data();
    if (c.event_at) place(c.event_at, c.event), event = ptr(c.event_at);
    EXPECT_EQ(tcg2_event_length(event, header), c.expected);
  }
}

// The final-events table in the top page: an event may end exactly at
// 4 GiB and counts, but nothing can follow it; one that would reach past
// ends the walk.
TEST_F(TpmLogTopTest, FinalEventsWalkStopsAtTheTop) {
  offer(spec_id_event(kBanks), 0);
  const Bytes a = event2(1, 5, kBanks, 2);
  constexpr uint64_t table_at = kTopPage + 0xe00;
  const uint64_t second_at = table_at + 16 + a.size();
  const size_t head = event2_sized(kBanks, 0).size();
  struct Case {
    const char* what;
    uint64_t table_at;
    uint64_t second_end;  // where the event after `a` ends
    uint64_t expected;
  } cases[] = {
      {"second event ends at 4 GiB: counted, the walk goes no further", table_at, kTop, a.size() + (kTop - second_at)},
      {"second event ends a byte past 4 GiB", table_at, kTop + 1, a.size()},
      {"third event's digest count lies past the top", table_at, kTop - 8, a.size() + (kTop - 8 - second_at)},
      {"table's NumberOfEvents lies past the top", kTop - 8, kTop, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes table;
    table.u32(1).u32(0).u32(5).u32(0).add(a).add(event2_sized(kBanks, c.second_end - second_at - head));
    place(c.table_at, table);
    fw.bs()->InstallConfigurationTable(&efi::EFI_TCG2_FINAL_EVENTS_TABLE_GUID, ptr(c.table_at));
    save_tpm_event_log();
    ASSERT_NE(record(), nullptr);
    EXPECT_EQ(record()->final_preboot_size, c.expected);
    fw.bs()->InstallConfigurationTable(&ORVEK_TPM_LOG_CONFIG_GUID, nullptr);
  }
}

// A TCG 1.2 log in the top page whose range would pass 4 GiB is not
// copied: refused like a failed allocation.
TEST_F(TpmLogTopTest, LogRunningPastTheTopIsRefused) {
  constexpr uint64_t location = kTopPage + 0x100;
  const Bytes first = event1(0, 5);
  struct Case {
    const char* what;
    uint64_t last_at;
    uint64_t last_end;  // where the last event's data would end
  } cases[] = {
      {"last event's data ends a byte past 4 GiB", location + first.size(), kTop + 1},
      {"last event's EventSize straddles the top", kTop - 30, kTop + 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    messages.clear();
    fw.clear_log();
    Bytes last = event1(4, 0);
    const uint32_t event_size = static_cast<uint32_t>(c.last_end - c.last_at - 32);
    std::memcpy(last.data() + 28, &event_size, 4);
    place(location, first);
    place(c.last_at, last);
    tcg2.answer[1] = {efi::EFI_SUCCESS, location, c.last_at};
    save_tpm_event_log();
    EXPECT_EQ(record(), nullptr);
    EXPECT_EQ(fw.count("AllocatePool"), 0);
    EXPECT_EQ(messages, (std::vector<std::string>{"\0013ERROR: Unable to allocate memory for event log\n"}));
  }
}

TEST(Tcg2EventLength, AcceptsOnlyEventsTheHeaderDescribes) {
  const Bytes header = spec_id_event(kBanks);
  const Bytes ok = event2(9, 6, kBanks, 39);
  EXPECT_EQ(tcg2_event_length(ok.data(), header.data()), 8u + 4 + 22 + 34 + 4 + 39);

  // Header faults: each one makes every event unaccepted.
  auto broken = [&](size_t offset, uint32_t value) {
    Bytes h = header;
    std::memcpy(h.data() + offset, &value, 4);
    return tcg2_event_length(ok.data(), h.data());
  };
  EXPECT_EQ(broken(0, 1), 0u);                 // PCRIndex not 0
  EXPECT_EQ(broken(4, 4), 0u);                 // not EV_NO_ACTION
  EXPECT_EQ(broken(12, 1), 0u);                // digest not all zero
  EXPECT_EQ(broken(32 + 24, 0), 0u);           // no algorithms
  EXPECT_EQ(broken(32 + 24, 3), 0u);           // count differs from the event's
  EXPECT_EQ(broken(28, 28 + 4), 0u);           // digest list beyond the header's own data

  // An event whose declared size would wrap the length is not accepted.
  Bytes wrap = event2(9, 6, kBanks, 0);
  const uint32_t big = 0xffffffe0u;
  std::memcpy(wrap.data() + wrap.size() - 4, &big, 4);
  EXPECT_EQ(tcg2_event_length(wrap.data(), header.data()), 0u);
  // Type 0 with data is still an event.
  const Bytes type0 = event2(9, 0, kBanks, 1);
  EXPECT_EQ(tcg2_event_length(type0.data(), header.data()), type0.size());
}

}  // namespace
