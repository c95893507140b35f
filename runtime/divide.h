// Integer division for cores without a divide instruction. GCC calls the
// AEABI helpers for `/` and `%`; the image links no libgcc, so they are ours.
// A zero divisor is a programming fault: it ends in the boot halt.
#pragma once

#include <stdint.h>

#include "runtime/names.h"

#ifdef __cplusplus
extern "C" {
#endif

// Defined with the decompressor's halt; never returns.
__attribute__((noreturn)) void report_division_by_zero(void);

uint32_t ORVEK_RT_NAME(__aeabi_uidiv)(uint32_t n, uint32_t d);
// Quotient in r0, remainder in r1: returned packed as low/high words.
uint64_t ORVEK_RT_NAME(__aeabi_uidivmod)(uint32_t n, uint32_t d);
int32_t ORVEK_RT_NAME(__aeabi_idiv)(int32_t n, int32_t d);
uint64_t ORVEK_RT_NAME(__aeabi_idivmod)(int32_t n, int32_t d);

// 64-bit division with the remainder stored through rem (may be null); the
// assembly entries __aeabi_uldivmod/__aeabi_ldivmod return through these.
uint64_t ORVEK_RT_NAME(rt_udivmod64)(uint64_t n, uint64_t d, uint64_t* rem);
int64_t ORVEK_RT_NAME(rt_sdivmod64)(int64_t n, int64_t d, int64_t* rem);

#ifdef __cplusplus
}
#endif
