#include "payload/uefi_report.h"

#include "payload/text.h"

void report_fdt_and_uefi(const fdt_reader& fdt) {
  int32_t chosen = fdt.find_path("/chosen", 7);
  uint32_t len = 0;
  const uint8_t* bootargs = fdt.prop(chosen, "bootargs", &len);
  if (bootargs) {
    uint32_t n = len > 0 && bootargs[len - 1] == 0 ? len - 1 : len;
    report_line("chosen.bootargs").escaped(bootargs, n).done();
  }
}
