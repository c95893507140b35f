// Random seed under the fake firmware: the three sources, their order and
// sizes, and that every released block that held seed bytes was zeroed.
#include "uefi/random_seed.h"

#include <algorithm>
#include <cstring>

#include "doubles.h"
#include "uefi/efi/rng.h"

namespace {

using namespace prep;

// RNG protocol whose GetRNG answers per algorithm (raw / default).
struct Rng {
  efi::EFI_RNG_PROTOCOL proto{nullptr, &GetRNG};
  efi::EFI_STATUS raw_status = efi::EFI_SUCCESS;
  efi::EFI_STATUS default_status = efi::EFI_SUCCESS;
  uint8_t fill = 0x11;
  std::vector<std::pair<bool, uint32_t>> asked;  // (raw algorithm?, length)

  static efi::EFI_STATUS GetRNG(efi::EFI_RNG_PROTOCOL* self, const efi::EFI_GUID* alg, efi::UINTN len,
                                efi::UINT8* out) {
    auto* r = reinterpret_cast<Rng*>(self);
    return fake::current().serve("Rng.GetRNG", {len, addr(out)}, [&](fake::Call&) {
      const bool raw = alg != nullptr;
      if (raw) EXPECT_TRUE(efi::guid_equal(*alg, efi::EFI_RNG_ALGORITHM_RAW));
      r->asked.emplace_back(raw, len);
      const efi::EFI_STATUS s = raw ? r->raw_status : r->default_status;
      if (s == efi::EFI_SUCCESS) std::memset(out, raw ? r->fill : r->fill + 1, len);
      return s;
    });
  }
};

const std::u16string kVar = u"RandomSeed";
const std::string kAllocWarning = "\0014WARNING: Failed to allocate memory for RNG seed.\n";
const std::string kNoSeed = "\0014WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n";
const std::string kRetaining = "\0014WARNING: Retaining bootloader-supplied seed only\n";

class RandomSeedTest : public PrepTest {
 public:
  RandomSeedTest() {
    // Whatever the stub frees is checked for leftover seed bytes.
    fw.before("FreePool", [this](fake::Call& c) {
      const uint8_t* p = ptr(c.args[0]);
      auto nonzero = [](uint8_t v) { return v != 0; };
      if (const fake::PoolBlock* b = fw.pool_block(p))
        freed_nonzero += std::count_if(p, p + b->size, nonzero);
      else if (p == prev_bytes())
        freed_nonzero += std::count_if(p + 4, p + prev_capacity, nonzero);
      ++frees;
    });
  }

  void offer_rng() { fw.install_protocol(fw.new_handle(), efi::EFI_RNG_PROTOCOL_GUID, &rng); }
  void set_var(size_t n, uint8_t v = 0x77) {
    fw.set_variable(kVar, ORVEK_RANDOM_SEED_CONFIG_GUID, efi::EFI_VARIABLE_NON_VOLATILE, std::vector<uint8_t>(n, v));
  }
  // A table left by an earlier loader, in memory the stub did not allocate.
  void leave_prev(uint32_t seed_size, uint8_t v = 0x99) {
    prev_capacity = 4 + seed_size;
    prev_mem.assign(prev_capacity, v);
    std::memcpy(prev_mem.data(), &seed_size, 4);
    fw.add_config_table(ORVEK_RANDOM_SEED_CONFIG_GUID, prev_mem.data());
  }
  const uint8_t* prev_bytes() const { return prev_mem.empty() ? nullptr : prev_mem.data(); }
  const random_seed_record* table() const {
    return static_cast<const random_seed_record*>(fw.config_table(ORVEK_RANDOM_SEED_CONFIG_GUID));
  }
  std::vector<uint8_t> seed() const {
    return std::vector<uint8_t>(table()->seed_bytes, table()->seed_bytes + table()->seed_size);
  }
  uint32_t pool_size_asked() const {
    const fake::Call* c = fw.last("AllocatePool");
    return c ? static_cast<uint32_t>(c->args[1]) : 0;
  }

  Rng rng;
  std::vector<uint8_t> prev_mem;
  uint32_t prev_capacity = 0;
  long freed_nonzero = 0;  // seed-area bytes that were not zero when freed
  int frees = 0;
};

TEST_F(RandomSeedTest, NoSourceLeavesEverythingAlone) {
  leave_prev(16);
  EXPECT_EQ(install_random_seed_table(), efi::EFI_NOT_FOUND);
  EXPECT_EQ(fw.count("AllocatePool"), 0);
  EXPECT_EQ(table(), reinterpret_cast<const random_seed_record*>(prev_mem.data()));
  EXPECT_EQ(prev_mem[4], 0x99);
  EXPECT_TRUE(messages.empty());
}

TEST_F(RandomSeedTest, RawAlgorithmUnsupportedFallsBackToTheDefault) {
  offer_rng();
  rng.raw_status = efi::EFI_UNSUPPORTED;
  ASSERT_EQ(install_random_seed_table(), efi::EFI_SUCCESS);
  EXPECT_EQ(rng.asked, (std::vector<std::pair<bool, uint32_t>>{{true, 32}, {false, 32}}));
  ASSERT_NE(table(), nullptr);
  EXPECT_EQ(seed(), std::vector<uint8_t>(32, 0x12));
  const fake::PoolBlock* b = fw.pool_block(table());
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->memory_type, efi::EfiACPIReclaimMemory);
  EXPECT_EQ(b->size, 36u);
  EXPECT_TRUE(messages.empty());
}

TEST_F(RandomSeedTest, AllThreeSourcesAreJoinedInOrder) {
  offer_rng();
  set_var(64);
  leave_prev(16);
  ASSERT_EQ(install_random_seed_table(), efi::EFI_SUCCESS);
  EXPECT_EQ(rng.asked.size(), 1u);  // raw worked: no second call
  EXPECT_EQ(pool_size_asked(), 116u);
  ASSERT_NE(table(), nullptr);
  std::vector<uint8_t> expected(32, 0x11);
  expected.insert(expected.end(), 64, 0x77);
  expected.insert(expected.end(), 16, 0x99);
  EXPECT_EQ(seed(), expected);
  EXPECT_EQ(fw.variable(kVar, ORVEK_RANDOM_SEED_CONFIG_GUID), nullptr);  // deleted
  // The earlier table: its seed zeroed, its size field kept, a free asked.
  EXPECT_EQ(std::count(prev_mem.begin() + 4, prev_mem.end(), 0), 16);
  EXPECT_EQ(prev_mem[0], 16);
  ASSERT_NE(fw.last("FreePool"), nullptr);
  EXPECT_EQ(fw.last("FreePool")->args[0], addr(prev_mem.data()));
  EXPECT_EQ(freed_nonzero, 0);
  EXPECT_TRUE(messages.empty());
}

// The earlier table was not ours to free (the fake refuses the free): the
// boot still gets its seed, and the old bytes are gone regardless.
TEST_F(RandomSeedTest, RefusedFreeOfTheEarlierTableDoesNotMatter) {
  offer_rng();
  leave_prev(8);
  EXPECT_EQ(install_random_seed_table(), efi::EFI_SUCCESS);
  EXPECT_EQ(fw.bad_frees, 1u);
  EXPECT_EQ(std::count(prev_mem.begin() + 4, prev_mem.end(), 0), 8);
  EXPECT_EQ(table()->seed_size, 40u);
}

TEST_F(RandomSeedTest, UndeletableVariableContributesNothing) {
  offer_rng();
  set_var(24);
  fw.fail("SetVariable", efi::EFI_WRITE_PROTECTED);
  ASSERT_EQ(install_random_seed_table(), efi::EFI_SUCCESS);
  EXPECT_EQ(table()->seed_size, 32u);
  // The variable's share stays in the block, beyond seed_size, zeroed.
  EXPECT_EQ(pool_size_asked(), 4u + 32 + 24);
  const uint8_t* rest = table()->seed_bytes + 32;
  EXPECT_EQ(std::count(rest, rest + 24, 0), 24);
}

void expect_carried(RandomSeedTest& t, uint32_t prev_size, bool carried) {
  t.offer_rng();
  t.leave_prev(prev_size);
  ASSERT_EQ(install_random_seed_table(), efi::EFI_SUCCESS);
  EXPECT_EQ(t.table()->seed_size, carried ? 32 + prev_size : 32u);
  EXPECT_EQ(t.fw.count("FreePool"), carried ? 1 : 0);
  EXPECT_EQ(t.prev_mem[4], carried ? 0 : 0x99);  // a table too large is not even read
  EXPECT_EQ(t.freed_nonzero, 0);
}

TEST_F(RandomSeedTest, EarlierTableOf512BytesIsCarried) { expect_carried(*this, 512, true); }
TEST_F(RandomSeedTest, EarlierTableOf513BytesIsReplacedUntouched) { expect_carried(*this, 513, false); }

TEST_F(RandomSeedTest, NothingGatheredRunsTheFailurePath) {
  offer_rng();
  rng.raw_status = efi::EFI_DEVICE_ERROR;  // not EFI_UNSUPPORTED: no retry
  leave_prev(16);
  EXPECT_EQ(install_random_seed_table(), efi::EFI_DEVICE_ERROR);
  EXPECT_EQ(rng.asked.size(), 1u);
  EXPECT_EQ(messages, (std::vector<std::string>{kNoSeed, kRetaining}));
  EXPECT_EQ(table(), reinterpret_cast<const random_seed_record*>(prev_mem.data()));
  EXPECT_EQ(prev_mem[4], 0x99);
  EXPECT_TRUE(fw.pool_blocks().empty());
  EXPECT_EQ(frees, 1);
  EXPECT_EQ(freed_nonzero, 0);
}

// The probe promised bytes, the read gave none: nothing was gathered, and
// that is reported as a failure, not as an installed seed.
TEST_F(RandomSeedTest, VariableReadingAsNothingIsNoSeed) {
  set_var(16);
  fw.before("GetVariable", [this](fake::Call& c) {
    if (c.args[4] != 0) set_var(0);  // the read, not the probe
  });
  EXPECT_EQ(install_random_seed_table(), efi::EFI_NOT_FOUND);
  EXPECT_EQ(messages, (std::vector<std::string>{kNoSeed}));
  EXPECT_EQ(table(), nullptr);
  EXPECT_TRUE(fw.pool_blocks().empty());
  EXPECT_EQ(freed_nonzero, 0);
}

TEST_F(RandomSeedTest, InstallFailureZeroesAndFreesTheNewSeed) {
  offer_rng();
  set_var(8);
  fw.fail("InstallConfigurationTable", efi::EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(install_random_seed_table(), efi::EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(messages, (std::vector<std::string>{kNoSeed}));
  EXPECT_TRUE(fw.pool_blocks().empty());
  EXPECT_EQ(freed_nonzero, 0);
}

TEST_F(RandomSeedTest, AllocationFailureWarnsAndKeepsTheEarlierTable) {
  offer_rng();
  leave_prev(600);  // not carried, but still counts for the second warning
  fw.fail("AllocatePool", efi::EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(install_random_seed_table(), efi::EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(messages, (std::vector<std::string>{kAllocWarning, kRetaining}));
  EXPECT_EQ(rng.asked.size(), 0u);
}

// A variable size near 4 GiB would wrap the block size; the request
// saturates instead and fails like any other allocation.
TEST_F(RandomSeedTest, HugeVariableSizeSaturatesTheRequest) {
  offer_rng();
  static efi::EFI_RUNTIME_SERVICES* rt;
  rt = fw.rt();
  rt->GetVariable = [](const efi::CHAR16*, const efi::EFI_GUID*, uint32_t*, efi::UINTN* size, void*) {
    *size = 0xfffffff0u;
    return efi::EFI_BUFFER_TOO_SMALL;
  };
  fw.fail_when("AllocatePool", [](const fake::Call& c) { return c.args[1] > 0x10000000u; }, efi::EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(install_random_seed_table(), efi::EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(pool_size_asked(), 0xffffffffu);
  EXPECT_EQ(messages, (std::vector<std::string>{kAllocWarning}));
}

TEST_F(RandomSeedTest, RngFillBytesUsesTheDefaultAlgorithm) {
  uint8_t buf[20] = {};
  EXPECT_EQ(rng_fill_bytes(sizeof buf, buf), efi::EFI_NOT_FOUND);
  offer_rng();
  EXPECT_EQ(rng_fill_bytes(sizeof buf, buf), efi::EFI_SUCCESS);
  EXPECT_EQ(rng.asked, (std::vector<std::pair<bool, uint32_t>>{{false, 20}}));
  EXPECT_EQ(buf[19], 0x12);
  rng.default_status = efi::EFI_DEVICE_ERROR;
  EXPECT_EQ(rng_fill_bytes(sizeof buf, buf), efi::EFI_DEVICE_ERROR);
  EXPECT_EQ(fw.count("AllocatePool"), 0);
}

}  // namespace
