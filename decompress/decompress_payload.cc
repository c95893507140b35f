// The decompression driver: records the run's parameters and unpacks the
// payload in one call. Every address comes from the address table.
#include "decompress/boot_cells.h"
#include "decompress/decompress.h"

extern "C" void decompress_payload(uint32_t output, uint32_t heap_start, uint32_t heap_end,
                                   uint32_t machine_type) {
  boot_cells::output_address() = output;
  boot_cells::heap_start() = heap_start;
  boot_cells::heap_end() = heap_end;
  boot_cells::machine_type() = machine_type;
  boot_console_write("Uncompressing Orvek...");
  const uint8_t* start = boot_cells::cell<const uint8_t>(AT_COMPRESSED_START);
  const uint8_t* end = boot_cells::cell<const uint8_t>(AT_COMPRESSED_END);
  auto error = reinterpret_cast<error_routine>(static_cast<uintptr_t>(address_table[AT_HALT]));
  if (xz_decompress_single_call(start, static_cast<uint32_t>(end - start),
                                reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(output)), error) != 0)
    halt_with_message("decompressor returned an error");
  boot_console_write(" done, booting the kernel.\n");
}
