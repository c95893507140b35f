// The UART the payload reports on, from its devicetree.
#pragma once

#include <stdint.h>

#include "payload/fdt_reader.h"

#pragma GCC visibility push(hidden)
// Base of the PL011 that /chosen stdout-path names (a path or an alias,
// options after ':' ignored), else of the first "arm,pl011" in the tree;
// false when there is none or its address is not a 32-bit one.
bool find_stdout_pl011(const fdt_reader& fdt, uint32_t* base);
#pragma GCC visibility pop
