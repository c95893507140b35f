// Shared set-up for the processor-table tests: a kernel destination with
// 16 KiB of page-table room below it, and a call helper that checks what
// the start-up relies on (its registers kept, nothing real hardware would
// trap on).
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>

#include "fake_cp15.h"

// MIDRs of QEMU's models and the identification registers that go with them.
struct CoreIds {
  uint32_t midr, ctr, id_mmfr0, id_mmfr1, id_isar4, sctlr;
};
inline constexpr CoreIds kArm926{0x41069265, 0x01dd20d2, 0, 0, 0, 0x00090078};
inline constexpr CoreIds kArm946{0x41059461, 0x0f004006, 0, 0, 0, 0x00000078};
inline constexpr CoreIds kArm1136{0x4117b363, 0x01dd20d2, 0x01130003, 0x10030302, 0x141, 0x00050078};
inline constexpr CoreIds kArm1176{0x410fb767, 0x01dd20d2, 0x01130003, 0x10030302, 0x141, 0x00050078};
inline constexpr CoreIds kArm11Mp{0x410fb022, 0x1d192992, 0x01100103, 0x10020302, 0x141, 0x00000000};
inline constexpr CoreIds kCortexA15{0x414fc0f0, 0x8444c004, 0x10201105, 0x20000000, 0x10011142, 0x00c50078};
inline constexpr CoreIds kCortexR5{0x411fc153, 0x00000000, 0x00210030, 0, 0x0010142, 0x00000000};
inline constexpr CoreIds kSa1110{0x6901b119, 0, 0, 0, 0, 0x00000070};

class CpuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    void* p = mmap(nullptr, 0x20000, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    area_ = static_cast<uint8_t*>(p);
    // A multiple of 0x8000 with the table's 16 KiB below it inside the area.
    kd_ = (uint32_t(uintptr_t(p)) + 0x4000 + 0x7fff) & ~0x7fffu;
  }
  void TearDown() override { munmap(area_, 0x20000); }

  void use(const CoreIds& ids) {
    cpu_ = FakeCpu{};
    cpu_.midr = ids.midr;
    cpu_.ctr = ids.ctr;
    cpu_.id_mmfr0 = ids.id_mmfr0;
    cpu_.id_mmfr1 = ids.id_mmfr1;
    cpu_.id_isar4 = ids.id_isar4;
    cpu_.sctlr = ids.sctlr;
  }

  // Runs `entry` with the start-up's registers; r4 = kd_ | deferred unless
  // `r4` is given.
  void call(uint32_t entry, uint32_t r0 = 0, uint32_t r1 = 0, bool deferred = false) {
    call_r4(entry, r0, r1, kd_ | (deferred ? 1u : 0u));
  }
  void call_r4(uint32_t entry, uint32_t r0, uint32_t r1, uint32_t r4) {
    cpu_.ops.clear();
    fake_cp15_use(&cpu_);
    uint32_t lost = cpu_call(entry, r0, r1, r4);
    EXPECT_EQ(lost, 0u) << "start-up registers lost (1 r4, 2 r7, 4 r8, 8 sp)";
    EXPECT_TRUE(cpu_.faults.empty()) << cpu_.faults.front();
  }
  static uint32_t addr(const char* sym) { return uint32_t(uintptr_t(sym)); }
  uint32_t* table() { return reinterpret_cast<uint32_t*>(uintptr_t(kd_ - 0x4000)); }

  uint8_t* area_ = nullptr;
  uint32_t kd_ = 0;
  FakeCpu cpu_;
};

// Maps [addr, addr + size) at a fixed guest address, or fails the test.
inline void* map_fixed(uint32_t addr, uint32_t size) {
  void* p = mmap(reinterpret_cast<void*>(uintptr_t(addr)), size, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  return p == reinterpret_cast<void*>(uintptr_t(addr)) ? p : nullptr;
}
