// Stand-in of the image's size word (the payload's unpacked size), which the
// image link places; tests set it. A new fake::Firmware resets it to 8 MiB.
#pragma once

#include <stdint.h>

namespace fake {
void set_unpacked_kernel_size(uint32_t bytes);
}
