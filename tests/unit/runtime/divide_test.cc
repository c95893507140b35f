// The AEABI division helpers, against the host's own division, and the
// zero divisor that must end in the halt report.
#include <csetjmp>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "runtime/divide.h"

namespace {
// Holds the return point that ZeroDivisorReachesTheHaltReport saves with setjmp before each call.
// It is valid only while that test is still running, so the other tests must skip d == 0.
std::jmp_buf halt_point;
int reports = 0;
}  // namespace

// Stand-in for the decompressor's halt: leaves the helper through longjmp.
extern "C" [[noreturn]] void report_division_by_zero(void) {
  // Count first, since longjmp does not return. The counter is how the test knows that the helper
  // came through here.
  ++reports;
  std::longjmp(halt_point, 1);
}

extern "C" {
// The 64-bit entries with their real register convention: quotient in r0:r1,
// remainder in r2:r3. These glue declarations read both back.
uint64_t orvek___aeabi_uldivmod(uint64_t n, uint64_t d);
int64_t orvek___aeabi_ldivmod(int64_t n, int64_t d);
}

namespace {

// Raw bits of both results. The signed test casts them back to int64_t itself.
struct Pair64 {
  uint64_t q, r;
};

// Calls an assembly entry and captures r2:r3 as well, as GCC's callers do.
template <typename Entry>
Pair64 call_divmod64(Entry entry, uint64_t n, uint64_t d) {
  // Each 64-bit argument goes low word first: n = 0x100000000 gives r0 = 0 and r1 = 1. Keep
  // function calls out from between these lines and the asm, as a call may overwrite r0 to r3.
  register uint32_t r0 asm("r0") = static_cast<uint32_t>(n);
  register uint32_t r1 asm("r1") = static_cast<uint32_t>(n >> 32);
  register uint32_t r2 asm("r2") = static_cast<uint32_t>(d);
  register uint32_t r3 asm("r3") = static_cast<uint32_t>(d >> 32);
  // The "+r" operands make r0 to r3 both arguments and results. The blx itself overwrites lr, and
  // a callee may change ip, so both are listed and the compiler has to keep the entry address in
  // some other register.
  asm volatile("blx %[fn]"
               : "+r"(r0), "+r"(r1), "+r"(r2), "+r"(r3)
               : [fn] "r"(entry)
               : "ip", "lr", "memory", "cc");
  return {(static_cast<uint64_t>(r1) << 32) | r0, (static_cast<uint64_t>(r3) << 32) | r2};
}

const uint32_t kU32[] = {0, 1, 2, 3, 7, 9, 10, 16, 255, 1000, 0x7fffffff, 0x80000000, 0x80000001,
                         0xfffffffe, 0xffffffff, 123456789, 0x10000, 0xffff};

TEST(RuntimeDivide, Unsigned32MatchesHardware) {
  for (uint32_t n : kU32)
    for (uint32_t d : kU32) {
      if (d == 0) continue;
      ASSERT_EQ(orvek___aeabi_uidiv(n, d), n / d) << n << "/" << d;
      // The pair comes back as one 64-bit value with the quotient in the low word and the
      // remainder in the high word: 7 / 3 gives 0x0000000100000002.
      const uint64_t qr = orvek___aeabi_uidivmod(n, d);
      ASSERT_EQ(static_cast<uint32_t>(qr), n / d) << n << "/" << d;
      ASSERT_EQ(static_cast<uint32_t>(qr >> 32), n % d) << n << "%" << d;
    }
}

TEST(RuntimeDivide, Signed32TruncatesTowardZero) {
  const int32_t values[] = {0, 1, -1, 2, -2, 7, -7, 10, -10, 0x7fffffff, std::numeric_limits<int32_t>::min(), 12345,
                            -12345};
  for (int32_t n : values)
    for (int32_t d : values) {
      if (d == 0) continue;
      // The host's own n / d and n % d would overflow here, which C++ leaves undefined.
      if (n == std::numeric_limits<int32_t>::min() && d == -1) continue;  // checked below
      ASSERT_EQ(orvek___aeabi_idiv(n, d), n / d) << n << "/" << d;
      const uint64_t qr = orvek___aeabi_idivmod(n, d);
      ASSERT_EQ(static_cast<int32_t>(qr), n / d) << n << "/" << d;
      // The remainder takes the sign of the dividend: -7 / 2 is -3 with remainder -1, so the high
      // word is 0xffffffff.
      ASSERT_EQ(static_cast<int32_t>(qr >> 32), n % d) << n << "%" << d;
    }
  // The one overflowing case wraps, as SDIV does.
  EXPECT_EQ(orvek___aeabi_idiv(std::numeric_limits<int32_t>::min(), -1), std::numeric_limits<int32_t>::min());
}

TEST(RuntimeDivide, SixtyFourBitEntriesReturnRemainderInR2R3) {
  const uint64_t values[] = {0, 1, 3, 10, 0xffffffffull, 0x100000000ull, 0x123456789abcdefull, 0x8000000000000000ull,
                             0xffffffffffffffffull, 1000000007ull, 0xfffffffffull};
  for (uint64_t n : values)
    for (uint64_t d : values) {
      if (d == 0) continue;
      const Pair64 u = call_divmod64(&orvek___aeabi_uldivmod, n, d);
      ASSERT_EQ(u.q, n / d) << n << "/" << d;
      ASSERT_EQ(u.r, n % d) << n << "%" << d;
      // The same bit patterns serve as signed inputs: 0xffffffffffffffff becomes -1 and
      // 0x8000000000000000 the minimum, a pair whose signed quotient overflows and is skipped.
      const int64_t sn = static_cast<int64_t>(n), sd = static_cast<int64_t>(d);
      if (sn == std::numeric_limits<int64_t>::min() && sd == -1) continue;
      const Pair64 s = call_divmod64(&orvek___aeabi_ldivmod, n, d);
      ASSERT_EQ(static_cast<int64_t>(s.q), sn / sd) << sn << "/" << sd;
      ASSERT_EQ(static_cast<int64_t>(s.r), sn % sd) << sn << "%" << sd;
    }
}

TEST(RuntimeDivide, ZeroDivisorReachesTheHaltReport) {
  struct Case {
    const char* name;
    void (*call)();
  };
  // Being volatile keeps the compiler from treating the divisor as a known zero. Being static lets
  // the lambdas use it without a capture, which they need to convert to plain function pointers.
  static volatile uint32_t zero = 0;
  const Case cases[] = {
      {"uidiv", [] { (void)orvek___aeabi_uidiv(5, zero); }},
      {"uidivmod", [] { (void)orvek___aeabi_uidivmod(5, zero); }},
      {"idiv", [] { (void)orvek___aeabi_idiv(-5, static_cast<int32_t>(zero)); }},
      {"idivmod", [] { (void)orvek___aeabi_idivmod(-5, static_cast<int32_t>(zero)); }},
      {"uldivmod", [] { (void)call_divmod64(&orvek___aeabi_uldivmod, 5, zero); }},
      {"ldivmod", [] { (void)call_divmod64(&orvek___aeabi_ldivmod, 5, zero); }},
  };
  for (const Case& c : cases) {
    // Set before setjmp and not changed afterwards, so its value is still defined after the
    // longjmp.
    const int before = reports;
    // The first pass returns 0 and makes the call. The longjmp then returns here with 1, which
    // skips the block and goes on to the count check.
    if (setjmp(halt_point) == 0) {
      c.call();
      ADD_FAILURE() << c.name << " returned from a zero divisor";
    }
    EXPECT_EQ(reports, before + 1) << c.name;
  }
}

}  // namespace
