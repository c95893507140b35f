// Access permissions of an image region through the firmware's
// memory-attribute protocol.
#pragma once

#include <stdint.h>

// The first code_size bytes become read-only and executable, the rest of the
// region non-executable. Without the protocol nothing changes.
void protect_image_regions(uint32_t base, uint32_t region_size, uint32_t code_size);
