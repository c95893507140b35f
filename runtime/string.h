// String and memory routines with the standard library's behaviour, used by
// both roads and by the devicetree library and the XZ decoder. They run on
// every core generation (no unaligned accesses) and before BSS exists (no
// global data).
#pragma once

#include <stddef.h>

#include "runtime/names.h"

#if __STDC_HOSTED__
// Built against a host C library (unit tests): its routines keep the
// standard names, and ours are declared only under the orvek_ prefix.
#include <string.h>
#endif

#if !__STDC_HOSTED__ || defined(ORVEK_HOSTED_TEST)
#ifdef __cplusplus
extern "C" {
#endif

void* ORVEK_RT_NAME(memcpy)(void* dst, const void* src, size_t n);
void* ORVEK_RT_NAME(memmove)(void* dst, const void* src, size_t n);
void* ORVEK_RT_NAME(memset)(void* dst, int c, size_t n);
int ORVEK_RT_NAME(memcmp)(const void* a, const void* b, size_t n);
void* ORVEK_RT_NAME(memchr)(const void* s, int c, size_t n);
size_t ORVEK_RT_NAME(strlen)(const char* s);
size_t ORVEK_RT_NAME(strnlen)(const char* s, size_t max);
int ORVEK_RT_NAME(strcmp)(const char* a, const char* b);
int ORVEK_RT_NAME(strncmp)(const char* a, const char* b, size_t n);
char* ORVEK_RT_NAME(strrchr)(const char* s, int c);
char* ORVEK_RT_NAME(strstr)(const char* haystack, const char* needle);

#ifdef __cplusplus
}
#endif
#endif
