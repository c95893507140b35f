// Link names of the runtime's routines. In the image they carry their
// standard names; in the unit tests, which run beside the host's C library,
// the same code is built under an orvek_ prefix so both can be compared.
#pragma once

#ifdef ORVEK_HOSTED_TEST
#define ORVEK_RT_NAME(name) orvek_##name
#else
#define ORVEK_RT_NAME(name) name
#endif
