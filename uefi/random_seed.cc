// Random seed: not built yet.
#include "uefi/stub.h"

efi::EFI_STATUS install_random_seed_table() { return efi::EFI_UNSUPPORTED; }
