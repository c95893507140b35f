// The fatal stop of the decompressor and the reports that end in it.
#include "decompress/decompress.h"

extern "C" void boot_console_write(const char* text) {
  while (*text != '\0') boot_console_putc(*text++);
}

extern "C" [[noreturn]] void halt_with_message(const char* message) {
  boot_console_write("\n\n");
  boot_console_write(message);
  boot_console_write("\n\n -- System halted");
  for (;;) asm volatile("");
}

extern "C" [[noreturn]] void report_division_by_zero() { halt_with_message("Attempting division by 0!"); }

extern "C" [[noreturn]] void report_buffer_overflow(const char*) { halt_with_message("detected buffer overflow"); }
