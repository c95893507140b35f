// Binary search over halves; nothing here may use the builtins themselves.
#include "runtime/bits.h"

extern "C" {

// Counts zero bits from one end by halving: each step tests the nearest remaining half and, if it
// is empty, adds its width and shifts the rest into place.
int ORVEK_RT_NAME(__clzsi2)(unsigned int v) {
  if (v == 0) return 32;
  int n = 0;
  if ((v & 0xffff0000u) == 0) { n += 16; v <<= 16; }
  if ((v & 0xff000000u) == 0) { n += 8; v <<= 8; }
  if ((v & 0xf0000000u) == 0) { n += 4; v <<= 4; }
  if ((v & 0xc0000000u) == 0) { n += 2; v <<= 2; }
  if ((v & 0x80000000u) == 0) n += 1;
  return n;
}

int ORVEK_RT_NAME(__ctzsi2)(unsigned int v) {
  // Without this exit, zero would pass all five tests and give 31, the same as 0x80000000.
  if (v == 0) return 32;
  int n = 0;
  if ((v & 0x0000ffffu) == 0) { n += 16; v >>= 16; }
  if ((v & 0x000000ffu) == 0) { n += 8; v >>= 8; }
  if ((v & 0x0000000fu) == 0) { n += 4; v >>= 4; }
  if ((v & 0x00000003u) == 0) { n += 2; v >>= 2; }
  if ((v & 0x00000001u) == 0) n += 1;
  return n;
}

}  // extern "C"
