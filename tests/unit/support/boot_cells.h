// The image's address-table cells in host memory, for code that reaches
// them through the table as the image does (the boot heap, the XZ wrapper).
// Each test program defines `address_table` itself.
#pragma once

#include <cstdint>

#include "image/layout.h"

extern "C" uint32_t address_table[ADDRESS_TABLE_WORDS];

namespace test_support {

inline uint32_t addr(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

struct BootCells {
  uint32_t heap_end, heap_start, output, machine_type;
  uint32_t crc32_table[256];
  int32_t heap_count;
  uint32_t heap_pointer;

  // Clears the cells and points the table's entries at them.
  void install() {
    *this = {};
    address_table[AT_HEAP_END] = addr(&heap_end);
    address_table[AT_HEAP_START] = addr(&heap_start);
    address_table[AT_OUTPUT] = addr(&output);
    address_table[AT_MACHINE_TYPE] = addr(&machine_type);
    address_table[AT_CRC32_TABLE] = addr(crc32_table);
    address_table[AT_HEAP_COUNT] = addr(&heap_count);
    address_table[AT_HEAP_POINTER] = addr(&heap_pointer);
  }
};

}  // namespace test_support
