// Where the payload's report goes: the devicetree's PL011, else ARM
// semihosting (machines that hand over a tag list have no devicetree).
#pragma once

#include <stdint.h>

#pragma GCC visibility push(hidden)

void console_use_pl011(uint32_t base);
void console_use_semihosting();
void console_write(const char* text, uint32_t len);

#pragma GCC visibility pop
