// The decompressor's BSS cells, reached only through the address table (the
// start-up adds the load offset to it before BSS is cleared), so this code
// needs no relocation of its own.
#pragma once

#include <stdint.h>

#include "image/layout.h"

extern "C" uint32_t address_table[ADDRESS_TABLE_WORDS];

namespace boot_cells {

template <typename T>
inline T* cell(int entry) {
  return reinterpret_cast<T*>(static_cast<uintptr_t>(address_table[entry]));
}

inline uint32_t& heap_start() { return *cell<uint32_t>(AT_HEAP_START); }
inline uint32_t& heap_end() { return *cell<uint32_t>(AT_HEAP_END); }
inline uint32_t& heap_pointer() { return *cell<uint32_t>(AT_HEAP_POINTER); }
inline int32_t& heap_count() { return *cell<int32_t>(AT_HEAP_COUNT); }
inline uint32_t* crc32_table() { return cell<uint32_t>(AT_CRC32_TABLE); }
inline uint32_t& output_address() { return *cell<uint32_t>(AT_OUTPUT); }
inline uint32_t& machine_type() { return *cell<uint32_t>(AT_MACHINE_TYPE); }

}  // namespace boot_cells
