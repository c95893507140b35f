// What the payload reports of its devicetree's "/chosen" and, on the UEFI
// road, of the system table, memory map and configuration tables it names.
#pragma once

#include "payload/fdt_reader.h"

#pragma GCC visibility push(hidden)
void report_fdt_and_uefi(const fdt_reader& fdt);
#pragma GCC visibility pop
