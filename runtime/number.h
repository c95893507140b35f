// Number reading. Unlike the C library's: no leading white space and no
// '+' sign are taken, and the value wraps on overflow (no saturation).
#pragma once

#include "runtime/names.h"

#if __STDC_HOSTED__ && !defined(ORVEK_HOSTED_TEST)
#error "hosted builds get these routines from orvek_runtime_hosted (link it; it defines ORVEK_HOSTED_TEST)"
#endif

#if defined(ORVEK_HOSTED_TEST)
// In the unit tests our routines replace the host's under their standard
// names for code that includes this header. The host headers come first so
// that their own declarations (and the #undefs of <cstdlib>) are done with.
#include <cstdlib>
#define strtoull orvek_strtoull
#define strtol orvek_strtol
#endif

extern "C" {
// Base 0: 16 after "0x"/"0X" followed by a hex digit, 8 after a leading 0,
// else 10. Base 16 also passes over such a "0x". Stores the end of the
// digits (or s itself when there are none) in *end when end is not null.
unsigned long long ORVEK_RT_NAME(strtoull)(const char* s, char** end, int base);
// One leading '-' negates strtoull of the rest; the result is 32 bits.
long ORVEK_RT_NAME(strtol)(const char* s, char** end, int base);
}

#if defined(ORVEK_HOSTED_TEST)
namespace std {
using ::orvek_strtol;
using ::orvek_strtoull;
}  // namespace std
#endif
