// RAM-start discovery from the boot loader's devicetree. Runs before the
// image has fixed up its address table or cleared BSS: no global data.
#pragma once

#include <stdint.h>

extern "C" uint32_t find_memory_start(uint32_t guess, const void* devicetree);

uint32_t dt_root_cell_count(const void* devicetree, const char* name);
uint64_t dt_read_cells(const uint32_t* cells, uint32_t count);
