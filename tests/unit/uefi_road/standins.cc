// Stand-ins of the console log, the option flags and the page allocators
// for the tests of this area until the real ones land.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "uefi/stub.h"

uint8_t opt_novamap = 0, opt_disable_pci_dma = 0, opt_noinitrd = 0, opt_nokaslr = 0, opt_nochunk = 0,
        opt_efi_spare = 0;
int32_t stub_log_level = 7;

int32_t stub_log(const char* format, ...) {
  std::string out;
  int level = -1;
  const char* f = format;
  if (f[0] == 1) {
    level = f[1] == 'c' ? -1 : f[1] - '0';
    f += 2;
  }
  if (level >= stub_log_level) return 0;
  if (level >= 0) out = "EFI stub: ";
  va_list ap;
  va_start(ap, format);
  for (; *f; ++f) {
    if (*f != '%') {
      out += *f;
      continue;
    }
    ++f;
    if (f[0] == 'l' && f[1] == 's') {
      for (const char16_t* s = va_arg(ap, const char16_t*); *s; ++s) out += static_cast<char>(*s);
      ++f;
    } else if (f[0] == 'l' && f[1] == 'l' && f[2] == 'u') {
      out += std::to_string(va_arg(ap, unsigned long long));
      f += 2;
    } else if (f[0] == 'l' && f[1] == 'x') {
      char b[16];
      snprintf(b, sizeof b, "%lx", va_arg(ap, unsigned long));
      out += b;
      ++f;
    } else if (*f == 'x') {
      char b[16];
      snprintf(b, sizeof b, "%x", va_arg(ap, unsigned));
      out += b;
    } else if (*f == 's') {
      out += va_arg(ap, const char*);
    } else {
      out += '%';
      out += *f;
    }
  }
  va_end(ap);
  std::u16string w;
  for (char c : out) {
    if (c == '\n') w += u'\r';
    w += static_cast<char16_t>(static_cast<unsigned char>(c));
  }
  system_table->ConOut->OutputString(system_table->ConOut, w.c_str());
  return static_cast<int32_t>(out.size());
}

void adjust_load_options(const efi::CHAR16**, uint32_t*) {}

efi::EFI_STATUS alloc_pages_below(uint32_t size, uint32_t* out, uint32_t max) {
  efi::EFI_PHYSICAL_ADDRESS a = ((max + 1ull) & ~0xfffull) - 1;
  a &= 0xffffffff;
  efi::EFI_STATUS s =
      system_table->BootServices->AllocatePages(efi::AllocateMaxAddress, efi::EfiLoaderData, (size + 0xfff) >> 12, &a);
  if (s == efi::EFI_SUCCESS) *out = static_cast<uint32_t>(a);
  return s;
}

void free_pages_of(uint32_t size, uint32_t address) {
  if (size == 0) return;
  system_table->BootServices->FreePages(address, (((size - 1) | 0xfff) + 1) >> 12);
}

int exit_cpu_state_records = 0;
void record_exit_cpu_state() { ++exit_cpu_state_records; }
