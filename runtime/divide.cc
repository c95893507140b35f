// Shift-and-subtract division. No clz: ARMv4 lacks it and libgcc's
// replacement is not linked. Nothing here may use `/` or `%` itself.
#include "runtime/divide.h"

namespace {

template <typename U>
U udivmod(U n, U d, U* rem) {
  if (d == 0) report_division_by_zero();
  constexpr U kTop = U{1} << (sizeof(U) * 8 - 1);
  U bit = 1;
  // Line the divisor up under the dividend's highest set bit.
  while (d < n && (d & kTop) == 0) {
    d <<= 1;
    bit <<= 1;
  }
  U q = 0;
  while (bit != 0) {
    if (n >= d) {
      n -= d;
      q |= bit;
    }
    d >>= 1;
    bit >>= 1;
  }
  if (rem != nullptr) *rem = n;
  return q;
}

// Truncating signed division on magnitudes; the minimum value divided by -1
// wraps, as the hardware divide instruction does.
template <typename S, typename U>
S sdivmod(S n, S d, S* rem) {
  const U un = n < 0 ? U{0} - static_cast<U>(n) : static_cast<U>(n);
  const U ud = d < 0 ? U{0} - static_cast<U>(d) : static_cast<U>(d);
  U ur = 0;
  U uq = udivmod<U>(un, ud, &ur);
  if ((n < 0) != (d < 0)) uq = U{0} - uq;
  if (n < 0) ur = U{0} - ur;
  if (rem != nullptr) *rem = static_cast<S>(ur);
  return static_cast<S>(uq);
}

inline uint64_t pack(uint32_t low, uint32_t high) { return (static_cast<uint64_t>(high) << 32) | low; }

}  // namespace

extern "C" {

uint32_t ORVEK_RT_NAME(__aeabi_uidiv)(uint32_t n, uint32_t d) { return udivmod<uint32_t>(n, d, nullptr); }

uint64_t ORVEK_RT_NAME(__aeabi_uidivmod)(uint32_t n, uint32_t d) {
  uint32_t r = 0;
  const uint32_t q = udivmod<uint32_t>(n, d, &r);
  return pack(q, r);
}

int32_t ORVEK_RT_NAME(__aeabi_idiv)(int32_t n, int32_t d) { return sdivmod<int32_t, uint32_t>(n, d, nullptr); }

uint64_t ORVEK_RT_NAME(__aeabi_idivmod)(int32_t n, int32_t d) {
  int32_t r = 0;
  const int32_t q = sdivmod<int32_t, uint32_t>(n, d, &r);
  return pack(static_cast<uint32_t>(q), static_cast<uint32_t>(r));
}

uint64_t ORVEK_RT_NAME(rt_udivmod64)(uint64_t n, uint64_t d, uint64_t* rem) {
  return udivmod<uint64_t>(n, d, rem);
}

int64_t ORVEK_RT_NAME(rt_sdivmod64)(int64_t n, int64_t d, int64_t* rem) {
  return sdivmod<int64_t, uint64_t>(n, d, rem);
}

}  // extern "C"
