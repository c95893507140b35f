// The random seed left for the kernel (configuration table under
// ORVEK_RANDOM_SEED_CONFIG_GUID, also the vendor GUID of the "RandomSeed"
// variable).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "uefi/efi/types.h"

constexpr efi::EFI_GUID ORVEK_RANDOM_SEED_CONFIG_GUID = {
    0x1ce1e5bc, 0x7ceb, 0x42f2, {0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b}};

struct random_seed_record {
  uint32_t seed_size;
  uint8_t seed_bytes[];
};
static_assert(offsetof(random_seed_record, seed_bytes) == 4);

constexpr uint32_t RANDOM_SEED_RNG_BYTES = 32;
// Largest seed of an earlier loader's table that is carried over.
constexpr uint32_t RANDOM_SEED_MAX_CARRIED = 512;

// Fills the buffer from the firmware's RNG with its default algorithm.
efi::EFI_STATUS rng_fill_bytes(uint32_t size, void* buffer);
