// Random seed for the kernel: 32 bytes from the firmware's RNG, the
// "RandomSeed" variable (read once, then deleted) and the seed of an earlier
// loader's table, joined into one random_seed_record table. Memory that held
// seed bytes is zeroed before it is released.
#include "uefi/random_seed.h"

#include "uefi/efi/rng.h"
#include "uefi/stub.h"

namespace {

constexpr char16_t random_seed_variable[] = u"RandomSeed";
constexpr uint32_t header_bytes = sizeof(random_seed_record);

uint32_t add_saturating(uint32_t a, uint32_t b) { return a > 0xffffffffu - b ? 0xffffffffu : a + b; }

void warn_retaining(const random_seed_record* prev) {
  if (prev != nullptr) stub_log(STUB_LOG_WARN "WARNING: Retaining bootloader-supplied seed only\n");
}

}  // namespace

efi::EFI_STATUS install_random_seed_table() {
  efi::EFI_BOOT_SERVICES* bs = system_table->BootServices;
  efi::EFI_RUNTIME_SERVICES* rt = system_table->RuntimeServices;

  efi::EFI_RNG_PROTOCOL* rng = nullptr;
  const efi::EFI_STATUS lookup = bs->LocateProtocol(&efi::EFI_RNG_PROTOCOL_GUID, nullptr, reinterpret_cast<void**>(&rng));
  const bool have_rng = lookup == efi::EFI_SUCCESS;

  efi::UINTN var_size = 0;
  rt->GetVariable(random_seed_variable, &ORVEK_RANDOM_SEED_CONFIG_GUID, nullptr, &var_size, nullptr);
  if (!have_rng && var_size == 0) return lookup;

  uint32_t planned = add_saturating(var_size, have_rng ? RANDOM_SEED_RNG_BYTES : 0);
  auto* prev = static_cast<random_seed_record*>(find_config_table(ORVEK_RANDOM_SEED_CONFIG_GUID));
  const uint32_t prev_size = prev != nullptr && prev->seed_size <= RANDOM_SEED_MAX_CARRIED ? prev->seed_size : 0;
  planned = add_saturating(planned, prev_size);
  // Saturates instead of wrapping, so an absurd variable size fails here
  // rather than yield a short block that the reads below would overrun.
  const uint32_t alloc_size = add_saturating(header_bytes, planned);

  random_seed_record* seed = nullptr;
  efi::EFI_STATUS status = bs->AllocatePool(efi::EfiACPIReclaimMemory, alloc_size, reinterpret_cast<void**>(&seed));
  if (status != efi::EFI_SUCCESS) {
    stub_log(STUB_LOG_WARN "WARNING: Failed to allocate memory for RNG seed.\n");
    warn_retaining(prev);
    return status;
  }

  uint32_t got = 0;
  if (have_rng) {
    status = rng->GetRNG(rng, &efi::EFI_RNG_ALGORITHM_RAW, RANDOM_SEED_RNG_BYTES, seed->seed_bytes);
    if (status == efi::EFI_UNSUPPORTED) status = rng->GetRNG(rng, nullptr, RANDOM_SEED_RNG_BYTES, seed->seed_bytes);
    if (status == efi::EFI_SUCCESS) got = RANDOM_SEED_RNG_BYTES;
  }

  if (var_size != 0) {
    const uint32_t reserved = var_size;
    efi::UINTN read_size = var_size;
    status = rt->GetVariable(random_seed_variable, &ORVEK_RANDOM_SEED_CONFIG_GUID, nullptr, &read_size,
                             seed->seed_bytes + got);
    // A size beyond the room given would mean the firmware overran it.
    if (status == efi::EFI_SUCCESS && read_size > reserved) status = efi::EFI_BAD_BUFFER_SIZE;
    // A seed that cannot be deleted would be handed out again next boot.
    if (status == efi::EFI_SUCCESS)
      status = rt->SetVariable(random_seed_variable, &ORVEK_RANDOM_SEED_CONFIG_GUID, 0, 0, nullptr);
    if (status == efi::EFI_SUCCESS)
      got += read_size;
    else
      __builtin_memset(seed->seed_bytes + got, 0, reserved);
  }

  if (got != 0) {
    if (prev_size != 0) {
      __builtin_memcpy(seed->seed_bytes + got, prev->seed_bytes, prev_size);
      got += prev_size;
    }
    seed->seed_size = got;
    status = bs->InstallConfigurationTable(&ORVEK_RANDOM_SEED_CONFIG_GUID, seed);
    if (status == efi::EFI_SUCCESS) {
      if (prev_size != 0) {
        __builtin_memset(prev->seed_bytes, 0, prev_size);
        // An earlier loader's table need not be pool memory we may free; its
        // bytes are gone already, so a refused free changes nothing.
        bs->FreePool(prev);
      }
      return efi::EFI_SUCCESS;
    }
  }

  if (status == efi::EFI_SUCCESS) status = efi::EFI_NOT_FOUND;  // a variable that read as 0 bytes
  __builtin_memset(seed, 0, alloc_size);
  bs->FreePool(seed);
  stub_log(STUB_LOG_WARN "WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n");
  warn_retaining(prev);
  return status;
}

efi::EFI_STATUS rng_fill_bytes(uint32_t size, void* buffer) {
  efi::EFI_RNG_PROTOCOL* rng = nullptr;
  efi::EFI_STATUS status =
      system_table->BootServices->LocateProtocol(&efi::EFI_RNG_PROTOCOL_GUID, nullptr, reinterpret_cast<void**>(&rng));
  if (status != efi::EFI_SUCCESS) return status;
  return rng->GetRNG(rng, nullptr, size, static_cast<efi::UINT8*>(buffer));
}
