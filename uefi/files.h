// Files named on the command line: state kept between calls.
#pragma once

#include "uefi/efi/device_path.h"

// Located on first use and kept for the rest of the boot (tests reset it).
extern efi::EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL* text_to_path_cache;
