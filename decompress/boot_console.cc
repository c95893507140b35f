// The boot console's character output. This image has no console device:
// every byte is taken and dropped. It lives on its own so that a test can
// put a recorder in its place.
#include "decompress/decompress.h"

extern "C" void boot_console_putc(char c) { asm volatile("" : : "r"(c)); }
