// Formatted printing: the printf conversions c d i o u x X p s % with
// flags, width, precision and the lengths hh h l ll; no floating point.
// %ls and %lc take UTF-16 text (CHAR16) and write UTF-8; under %ls the
// precision counts output bytes. An unrecognised conversion ends the output.
// At most size - 1 bytes and a NUL are stored (nothing when size is 0); the
// length of the complete output is returned, so a result >= size means cut.
#pragma once

#include <stdarg.h>
#include <stddef.h>

#include "runtime/names.h"

#if __STDC_HOSTED__ && !defined(ORVEK_HOSTED_TEST)
#error "hosted builds get these routines from orvek_runtime_hosted (link it; it defines ORVEK_HOSTED_TEST)"
#endif

#if defined(ORVEK_HOSTED_TEST)
// In the unit tests our routines replace the host's under their standard
// names for code that includes this header. The host headers come first so
// that their own declarations (and the #undefs of <cstdio>) are done with.
#include <cstdio>
#define snprintf orvek_snprintf
#define vsnprintf orvek_vsnprintf
#endif

extern "C" {
int ORVEK_RT_NAME(vsnprintf)(char* buf, size_t size, const char* format, va_list args);
int ORVEK_RT_NAME(snprintf)(char* buf, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
}

#if defined(ORVEK_HOSTED_TEST)
namespace std {
using ::orvek_snprintf;
using ::orvek_vsnprintf;
}  // namespace std
#endif
