// Bit-scan helpers that GCC calls for __builtin_clz/__builtin_ctz on cores
// without a CLZ instruction (ARMv4). The image links no libgcc.
#pragma once

#include "runtime/names.h"

extern "C" {
// Both give 32 for 0, where the builtins leave the result undefined.
int ORVEK_RT_NAME(__clzsi2)(unsigned int v);
int ORVEK_RT_NAME(__ctzsi2)(unsigned int v);
}
