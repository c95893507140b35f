// Initial RAM disk under the fake firmware: the provider route, the
// "initrd=" route, the record, and every failure with what it releases.
#include "uefi/initrd.h"

#include <cstring>

#include "doubles.h"
#include "uefi/efi/load_file2.h"

namespace {

using namespace prep;

constexpr uint32_t kHardLimit = 0x90000000;  // inside the fake's RAM

// The lookup fake moves past the first 20 of these 24 bytes, so the provider must be handed
// exactly the last four.
const uint8_t kMediaPath[24] = {0x04, 0x03, 0x14, 0x00, 0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f,
                                0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68, 0x7f, 0xff, 0x04, 0x00};

// A LoadFile2 provider: the probe answers with the size, the second call
// copies the bytes.
struct Provider {
  // Must stay the first member: LoadFile receives a pointer to the protocol and casts it back to
  // Provider, which needs both to start at the same address.
  efi::EFI_LOAD_FILE2_PROTOCOL proto{&LoadFile};
  std::vector<uint8_t> data;
  // The answer expected from a size probe. Any other status, even success, ends the step with
  // EFI_LOAD_ERROR, as the failure table below checks.
  efi::EFI_STATUS probe_status = efi::EFI_BUFFER_TOO_SMALL;
  uint32_t probe_size = 0;         // 0: data.size()
  int64_t delivered_size = -1;     // what the second call reports; -1: data.size()
  std::vector<uint8_t> remaining;  // the path the provider was handed (first node)
  std::vector<uint8_t> policies;

  static efi::EFI_STATUS LoadFile(efi::EFI_LOAD_FILE2_PROTOCOL* self, efi::EFI_DEVICE_PATH_PROTOCOL* path,
                                  efi::BOOLEAN policy, efi::UINTN* size, void* buffer) {
    auto* p = reinterpret_cast<Provider*>(self);
    // The name given here is the one that fail_nth and count refer to when a test fails or counts
    // provider calls.
    return fake::current().serve("LoadFile2.LoadFile", {*size, addr(buffer)}, [&](fake::Call&) {
      const auto* b = reinterpret_cast<const uint8_t*>(path);
      p->remaining.assign(b, b + 4);
      p->policies.push_back(policy);
      // A null buffer marks the probe, which reports a size and copies nothing.
      if (buffer == nullptr) {
        *size = p->probe_size ? p->probe_size : p->data.size();
        return p->probe_status;
      }
      // Keeps the copy below inside the caller's buffer, since a test can set probe_size lower
      // than the real data size.
      if (*size < p->data.size()) return efi::EFI_BUFFER_TOO_SMALL;
      // The full data is copied whatever delivered_size says. With 9000 set, 5000 bytes are
      // written and only the reported size is wrong.
      std::memcpy(buffer, p->data.data(), p->data.size());
      *size = p->delivered_size >= 0 ? static_cast<efi::UINTN>(p->delivered_size) : p->data.size();
      return efi::EFI_SUCCESS;
    });
  }
};

class InitrdTest : public PrepTest {
 public:
  InitrdTest() {
    provider.data.resize(5000);
    // Since 7 is odd, the byte values repeat only every 256 positions, so a copy shifted by fewer
    // bytes than that compares unequal.
    for (size_t i = 0; i < provider.data.size(); ++i) provider.data[i] = static_cast<uint8_t>(i * 7 + 3);
    fw.bs()->LocateDevicePath = &LocateDevicePath;
    // LocateDevicePath is a plain function pointer without a context argument, so it reaches the
    // fixture through this static.
    self = this;
  }
  ~InitrdTest() override { self = nullptr; }

  // The provider's handle is offered on our media path only; the lookup
  // moves the path past the vendor node, as firmware does.
  static efi::EFI_STATUS LocateDevicePath(const efi::EFI_GUID* guid, efi::EFI_DEVICE_PATH_PROTOCOL** path,
                                          efi::EFI_HANDLE* handle) {
    return fake::current().serve("LocateDevicePath", {}, [&](fake::Call& c) {
      // Stored with the logged call so that a test can later read which protocol was looked up.
      c.has_guid = true;
      c.guid = *guid;
      // Saved before the path is moved, so a test sees the whole path as the stub passed it in.
      self->seen_path.assign(reinterpret_cast<uint8_t*>(*path), reinterpret_cast<uint8_t*>(*path) + 24);
      // Without offer_provider the handle is null, which is how these tests express that no
      // provider exists. The caller's path is left unmoved.
      if (self->provider_handle == nullptr) return efi::EFI_NOT_FOUND;
      *path = reinterpret_cast<efi::EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<uint8_t*>(*path) + 20);
      *handle = self->provider_handle;
      return efi::EFI_SUCCESS;
    });
  }

  // Two lookups depend on this: the handle makes LocateDevicePath succeed, and the installed
  // protocol makes HandleProtocol succeed on that handle. Tests break one or the other to reach
  // different outcomes.
  void offer_provider() {
    provider_handle = fw.new_handle();
    fw.install_protocol(provider_handle, efi::EFI_LOAD_FILE2_PROTOCOL_GUID, &provider);
  }

  efi::EFI_STATUS run(initrd_record** out = nullptr) {
    return fetch_initrd(fw.loaded_image(), 0xffffffff, kHardLimit, out);
  }

  // Null while no table is installed, which the failure tests use as their sign that nothing was
  // left behind.
  const initrd_record* record() const {
    return static_cast<const initrd_record*>(fw.config_table(ORVEK_EFI_INITRD_MEDIA_GUID));
  }

  static InitrdTest* self;
  Provider provider;
  efi::EFI_HANDLE provider_handle = nullptr;
  std::vector<uint8_t> seen_path;
};
InitrdTest* InitrdTest::self;

// An octal escape ends after three digits, so this starts with the byte 1 and then the character
// '6', the kernel's prefix for an informational message. The error text below uses '3' in the same
// way.
const std::string kLoadedFromProvider = "\0016Loaded initrd from ORVEK_EFI_INITRD_MEDIA_GUID device path\n";
const std::string kMeasured = "\0016Measured initrd data into PCR 9\n";
const std::string kFromOption = "\0016Loaded initrd from command line option\n";
std::string failed(efi::EFI_STATUS s) {
  // Large enough for a 64-bit status: 34 characters before the digits, 16 digits, a newline and
  // the terminator make 52.
  char b[64];
  snprintf(b, sizeof b, "\0013ERROR: Failed to load initrd: 0x%lx\n", static_cast<unsigned long>(s));
  return b;
}

TEST_F(InitrdTest, ProviderRamDiskIsLoadedMeasuredAndRecorded) {
  offer_provider();
  initrd_record* out = nullptr;
  ASSERT_EQ(run(&out), efi::EFI_SUCCESS);

  EXPECT_EQ(seen_path, std::vector<uint8_t>(kMediaPath, kMediaPath + 24));
  EXPECT_TRUE(efi::guid_equal(fw.last("LocateDevicePath")->guid, efi::EFI_LOAD_FILE2_PROTOCOL_GUID));
  // The provider sees the rest of the path behind its own node, never a boot policy.
  EXPECT_EQ(provider.remaining, (std::vector<uint8_t>{0x7f, 0xff, 0x04, 0x00}));
  // Two entries also prove that the provider was called exactly twice, once to probe and once to
  // load.
  EXPECT_EQ(provider.policies, (std::vector<uint8_t>{0, 0}));

  const initrd_record* r = record();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(out, r);
  EXPECT_EQ(r->size, 5000u);
  EXPECT_EQ(0, std::memcmp(ptr(r->base), provider.data.data(), 5000));
  EXPECT_EQ(r->base % 4096, 0u);
  // 5000 bytes take two 4096-byte pages, hence 8192. The base is widened first so that the sum
  // cannot wrap in 32 bits.
  EXPECT_LE(uint64_t{r->base} + 8192, kHardLimit);  // whole pages below the limit
  ASSERT_EQ(page_allocs.size(), 1u);
  // The list keeps the size in bytes as requested, not rounded up to pages.
  EXPECT_EQ(page_allocs[0].first, 5000u);
  EXPECT_TRUE(page_frees.empty());
  const fake::PoolBlock* block = fw.pool_block(r);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->memory_type, efi::EfiLoaderData);
  // The pool block holds just the record; the RAM disk stays in its own pages and is not copied
  // behind it.
  EXPECT_EQ(block->size, 8u);

  ASSERT_EQ(measurements.size(), 1u);
  EXPECT_EQ(measurements[0].address, r->base);
  EXPECT_EQ(measurements[0].size, 5000u);
  EXPECT_EQ(measurements[0].index, 0u);
  EXPECT_EQ(measurements[0].bytes, provider.data);
  EXPECT_EQ(messages, (std::vector<std::string>{kLoadedFromProvider, kMeasured}));
  EXPECT_TRUE(files_calls.empty());
}

// A measurement error changes neither the status nor the record. Its one visible effect is that
// the "Measured" message is absent.
TEST_F(InitrdTest, FailedMeasurementStillInstallsTheRamDisk) {
  offer_provider();
  measurement_result = efi::EFI_UNSUPPORTED;  // no TCG2 protocol
  ASSERT_EQ(run(), efi::EFI_SUCCESS);
  ASSERT_NE(record(), nullptr);
  EXPECT_EQ(messages, (std::vector<std::string>{kLoadedFromProvider}));
}

TEST_F(InitrdTest, ProviderDeliveringNothingGivesAnEmptyRecordWithoutMeasurement) {
  offer_provider();
  // The probe still promises 5000 bytes, so the size in the record must come from the second call,
  // not from the probe.
  provider.delivered_size = 0;
  ASSERT_EQ(run(), efi::EFI_SUCCESS);
  ASSERT_NE(record(), nullptr);
  EXPECT_EQ(record()->size, 0u);
  EXPECT_TRUE(measurements.empty());
  EXPECT_EQ(messages, (std::vector<std::string>{kLoadedFromProvider}));
}

TEST_F(InitrdTest, NoinitrdLoadsNothingFromEitherRoute) {
  offer_provider();
  opt_noinitrd = 1;
  // Both routes are ready to succeed, so the zero counts below show that the option stopped them
  // and not that there was nothing to load.
  load_files = [](uint32_t*, uint32_t*) { return efi::EFI_SUCCESS; };
  EXPECT_EQ(run(), efi::EFI_SUCCESS);
  EXPECT_EQ(fw.count("LocateDevicePath"), 0);
  EXPECT_TRUE(files_calls.empty());
  EXPECT_EQ(record(), nullptr);
  EXPECT_TRUE(messages.empty());
}

struct ProviderFailure {
  const char* what;
  // A plain function pointer, so the lambdas in the table cannot capture and get the fixture as
  // their argument.
  void (*arrange)(InitrdTest&);
  efi::EFI_STATUS shown;
  // True for failures that come after the pages were allocated, which must then be given back.
  bool pages_freed;
};

class InitrdProviderFailure : public InitrdTest, public ::testing::WithParamInterface<ProviderFailure> {};

// A provider that is there but fails ends the step: the files are not read.
TEST_P(InitrdProviderFailure, EndsTheStepWithItsStatus) {
  const ProviderFailure& c = GetParam();
  offer_provider();
  // The file route would succeed if it were tried, so a wrong fallback shows up as a success and a
  // files call.
  load_files = [](uint32_t*, uint32_t*) { return efi::EFI_SUCCESS; };
  // Runs after the working setup so that each row spoils one thing in it.
  c.arrange(*this);
  EXPECT_EQ(run(), c.shown);
  EXPECT_EQ(messages, (std::vector<std::string>{failed(c.shown)}));
  EXPECT_TRUE(files_calls.empty());
  EXPECT_EQ(record(), nullptr);
  EXPECT_TRUE(measurements.empty());
  EXPECT_EQ(page_frees.size(), c.pages_freed ? 1u : 0u);
  // Together with the count above, rows that fail early must not have allocated at all.
  EXPECT_EQ(page_allocs.size(), page_frees.size());
  if (c.pages_freed) EXPECT_EQ(page_frees[0], page_allocs[0]);
  EXPECT_TRUE(fw.page_allocations().empty());
}

// A bad answer from the provider itself becomes EFI_LOAD_ERROR, while lookup and allocation
// failures keep their own status. For size_near_4GiB, rounding up to pages adds 0xfff to
// 0xfffff801 and gives 0x100000800, which no longer fits in 32 bits.
const ProviderFailure kProviderFailures[] = {
    {"probe_answers_success", [](InitrdTest& t) { t.provider.probe_status = efi::EFI_SUCCESS; },
     efi::EFI_LOAD_ERROR, false},
    {"probe_fails", [](InitrdTest& t) { t.provider.probe_status = efi::EFI_DEVICE_ERROR; },
     efi::EFI_LOAD_ERROR, false},
    {"second_load_fails",
     [](InitrdTest& t) { t.fw.fail_nth("LoadFile2.LoadFile", 2, efi::EFI_DEVICE_ERROR); },
     efi::EFI_LOAD_ERROR, true},
    {"device_path_lookup_fails",
     [](InitrdTest& t) { t.fw.fail("LocateDevicePath", efi::EFI_DEVICE_ERROR); },
     efi::EFI_DEVICE_ERROR, false},
    {"protocol_lookup_fails",
     [](InitrdTest& t) {
       // Restricted to this GUID so that HandleProtocol calls for other protocols are not
       // affected.
       t.fw.fail_when(
           "HandleProtocol",
           [](const fake::Call& c) { return efi::guid_equal(c.guid, efi::EFI_LOAD_FILE2_PROTOCOL_GUID); },
           efi::EFI_INVALID_PARAMETER);
     },
     efi::EFI_INVALID_PARAMETER, false},
    {"no_pages", [](InitrdTest& t) { t.fw.fail("AllocatePages", efi::EFI_OUT_OF_RESOURCES); },
     efi::EFI_OUT_OF_RESOURCES, false},
    // Sizes from the provider are bounded: pages that would wrap the 32-bit
    // count, or could not lie below the limit, are refused before any
    // allocation.
    {"size_near_4GiB", [](InitrdTest& t) { t.provider.probe_size = 0xfffff801; },
     efi::EFI_OUT_OF_RESOURCES, false},
    {"size_above_hard_limit",
     [](InitrdTest& t) { t.provider.probe_size = kHardLimit + 1; },
     efi::EFI_OUT_OF_RESOURCES, false},
    // A provider claiming to have written more than the room it was given.
    {"second_call_reports_more_than_probed",
     [](InitrdTest& t) { t.provider.delivered_size = 9000; },
     efi::EFI_LOAD_ERROR, true},
};
// The row's text becomes part of the test name, so it must be unique and contain only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(All, InitrdProviderFailure, ::testing::ValuesIn(kProviderFailures),
                         [](const auto& info) { return std::string(info.param.what); });

// No provider (either lookup says EFI_NOT_FOUND) or no pages for its RAM
// disk (EFI_NOT_FOUND): the "initrd=" files are read instead.
void expect_file_route(InitrdTest& t) {
  // Static, so the lambda can use it without a capture and it is still there after this helper
  // returns.
  static uint8_t joined[3000];
  load_files = [](uint32_t* a, uint32_t* s) {
    *a = addr(joined);
    *s = sizeof(joined);
    return efi::EFI_SUCCESS;
  };
  // The soft limit differs from the hard one so that swapping the two arguments would be noticed.
  ASSERT_EQ(fetch_initrd(t.fw.loaded_image(), 0x50000000, kHardLimit, nullptr), efi::EFI_SUCCESS);
  ASSERT_EQ(files_calls.size(), 1u);
  EXPECT_EQ(files_calls[0].option, u"initrd=");
  // Seven UTF-16 characters of two bytes each, without the terminator.
  EXPECT_EQ(files_calls[0].option_bytes, 14u);
  EXPECT_EQ(files_calls[0].soft_limit, 0x50000000u);
  EXPECT_EQ(files_calls[0].hard_limit, kHardLimit);
  ASSERT_NE(t.record(), nullptr);
  // The record points at the loader's own buffer; the data is not copied again.
  EXPECT_EQ(t.record()->base, addr(joined));
  EXPECT_EQ(t.record()->size, 3000u);
  EXPECT_EQ(messages, (std::vector<std::string>{kFromOption}));
  EXPECT_TRUE(measurements.empty());  // only the provider's RAM disk is measured
  EXPECT_TRUE(page_allocs.empty());
}

TEST_F(InitrdTest, WithoutProviderTheFilesAreRead) { expect_file_route(*this); }

TEST_F(InitrdTest, ProviderHandleWithoutProtocolFallsBackToTheFiles) {
  offer_provider();
  // EFI_NOT_FOUND counts as no provider. The same lookup failing with EFI_INVALID_PARAMETER ends
  // the step instead.
  fw.fail_when(
      "HandleProtocol", [](const fake::Call& c) { return efi::guid_equal(c.guid, efi::EFI_LOAD_FILE2_PROTOCOL_GUID); },
      efi::EFI_NOT_FOUND);
  expect_file_route(*this);
}

TEST_F(InitrdTest, NoPagesBelowTheLimitFallsBackToTheFiles) {
  offer_provider();
  // The status decides: EFI_NOT_FOUND leads to the files, while EFI_OUT_OF_RESOURCES from the same
  // call is a failure.
  fw.fail("AllocatePages", efi::EFI_NOT_FOUND);
  expect_file_route(*this);
  EXPECT_EQ(fw.count("LoadFile2.LoadFile"), 1);  // the probe only
}

TEST_F(InitrdTest, FileRouteWithoutFilesOrImageIsSilentSuccess) {
  // These two statuses mean there was nothing to load and are turned into success; the next test
  // shows that another error is passed on.
  for (efi::EFI_STATUS s : {efi::EFI_NOT_READY, efi::EFI_UNSUPPORTED}) {
    static efi::EFI_STATUS result;
    result = s;
    load_files = [](uint32_t*, uint32_t*) { return result; };
    EXPECT_EQ(run(), efi::EFI_SUCCESS);
  }
  EXPECT_EQ(files_calls.size(), 2u);
  EXPECT_EQ(fetch_initrd(nullptr, 0xffffffff, kHardLimit, nullptr), efi::EFI_SUCCESS);
  EXPECT_EQ(files_calls.size(), 2u);  // no image: the files are not tried
  EXPECT_EQ(record(), nullptr);
  EXPECT_EQ(fw.count("AllocatePool"), 0);
  EXPECT_TRUE(messages.empty());
}

TEST_F(InitrdTest, FileRouteFailureIsReported) {
  load_files = [](uint32_t*, uint32_t*) { return efi::EFI_VOLUME_CORRUPTED; };
  EXPECT_EQ(run(), efi::EFI_VOLUME_CORRUPTED);
  EXPECT_EQ(messages, (std::vector<std::string>{failed(efi::EFI_VOLUME_CORRUPTED)}));
  EXPECT_EQ(record(), nullptr);
  EXPECT_TRUE(page_frees.empty());  // the loader frees its own pages
}

// The record cannot be made: the RAM disk's pages go, and no table is left.
TEST_F(InitrdTest, RecordFailuresReleaseRecordAndPages) {
  struct {
    const char* call;
    // When AllocatePool fails there is no record to free; when the table install fails the record
    // already exists and must go.
    bool pool_freed;
  } cases[] = {{"AllocatePool", false}, {"InstallConfigurationTable", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    for (bool provider_route : {true, false}) {
      // All four passes share one fixture, so logs and lists are emptied to make the counts below
      // apply to a single pass.
      fw.clear_log();
      messages.clear();
      page_allocs.clear();
      page_frees.clear();
      if (provider_route && provider_handle == nullptr) offer_provider();
      // The handle is cleared along with the protocol so that LocateDevicePath reports no provider
      // and the next provider pass offers a new one.
      if (!provider_route && provider_handle != nullptr) {
        fw.uninstall_protocol(provider_handle, efi::EFI_LOAD_FILE2_PROTOCOL_GUID);
        provider_handle = nullptr;
      }
      static uint32_t file_pages;
      efi::EFI_PHYSICAL_ADDRESS a = 0;
      // A page the fake really allocated stands in for the file loader's result, so the release on
      // the file route frees something valid.
      ASSERT_EQ(fw.bs()->AllocatePages(efi::AllocateAnyPages, efi::EfiLoaderData, 1, &a), efi::EFI_SUCCESS);
      file_pages = static_cast<uint32_t>(a);
      load_files = [](uint32_t* out, uint32_t* size) {
        *out = file_pages;
        *size = 100;
        return efi::EFI_SUCCESS;
      };
      fake::Firmware::Rule& rule = fw.fail(c.call, efi::EFI_OUT_OF_RESOURCES);
      EXPECT_EQ(run(), efi::EFI_OUT_OF_RESOURCES);
      // Switches the rule off once the call under test is over, so that it cannot fire in a later
      // pass.
      rule.times = 0;
      EXPECT_EQ(record(), nullptr);
      ASSERT_EQ(page_frees.size(), 1u);
      if (provider_route) {
        EXPECT_EQ(page_frees[0], page_allocs[0]);
      } else {
        // Size first, then address: the release must use the 100 bytes the loader reported, not
        // the page size.
        EXPECT_EQ(page_frees[0], std::make_pair(100u, file_pages));
      }
      EXPECT_EQ(fw.count("FreePool"), c.pool_freed ? 1 : 0);
      // Only the last message is compared, since messages about loading may come before the
      // failure.
      EXPECT_EQ(messages.back(), failed(efi::EFI_OUT_OF_RESOURCES));
    }
  }
}

// The provider delivers less than it probed: the pages taken for the probed
// size are what a failed record must give back, not the delivered bytes.
TEST_F(InitrdTest, RecordFailureAfterAShortDeliveryFreesEveryPageTaken) {
  offer_provider();
  provider.probe_size = 3 * 4096;
  provider.delivered_size = 1;
  struct {
    const char* call;
    bool pool_freed;
  } cases[] = {{"InstallConfigurationTable", true}, {"AllocatePool", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    fw.clear_log();
    page_allocs.clear();
    page_frees.clear();
    fake::Firmware::Rule& rule = fw.fail(c.call, efi::EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(run(), efi::EFI_OUT_OF_RESOURCES);
    rule.times = 0;
    ASSERT_EQ(page_allocs.size(), 1u);
    EXPECT_EQ(page_allocs[0].first, 3u * 4096);
    EXPECT_EQ(page_frees, (std::vector<std::pair<uint32_t, uint32_t>>{{3 * 4096, page_allocs[0].second}}));
    EXPECT_TRUE(fw.page_allocations().empty()) << "pages still allocated";
    EXPECT_EQ(fw.count("FreePool"), c.pool_freed ? 1 : 0);
    EXPECT_TRUE(fw.pool_blocks().empty()) << "the record's pool is still allocated";
    EXPECT_EQ(fw.bad_frees, 0u);
    EXPECT_EQ(record(), nullptr);
    EXPECT_EQ(messages.back(), failed(efi::EFI_OUT_OF_RESOURCES));
  }
}

}  // namespace
