#include "payload/stdout_uart.h"

#include "payload/text.h"

// The UART named by /chosen stdout-path (a path or an alias, options after
// ':' ignored), else the first PL011 in the tree.
bool find_stdout_pl011(const fdt_reader& fdt, uint32_t* base) {
  int32_t parents[16];
  int32_t depth = -1;
  int32_t node = -1;
  int32_t chosen = fdt.find_path("/chosen", 7);
  uint32_t len = 0;
  const uint8_t* sp = fdt.prop(chosen, "stdout-path", &len);
  if (sp && len > 0) {
    const char* path = reinterpret_cast<const char*>(sp);
    uint32_t n = 0;
    while (n < len && path[n] != 0 && path[n] != ':') ++n;
    if (n > 0 && path[0] != '/') {
      // An alias: look it up in /aliases.
      int32_t aliases = fdt.find_path("/aliases", 8);
      char name[64];
      if (n < sizeof(name)) {
        for (uint32_t i = 0; i < n; ++i) name[i] = path[i];
        name[n] = 0;
        uint32_t alen = 0;
        const uint8_t* target = fdt.prop(aliases, name, &alen);
        if (target && alen > 0) {
          path = reinterpret_cast<const char*>(target);
          n = text_length_bounded(path, alen);
        }
      }
    }
    node = fdt.find_path(path, n, parents, &depth);
    if (node >= 0 && !fdt.has_string(node, "compatible", "arm,pl011")) node = -1;
  }
  if (node < 0) node = fdt.find_compatible("arm,pl011", parents, &depth);
  uint64_t addr = 0;
  if (node < 0 || !fdt_reg_address(fdt, parents, depth, &addr) || (addr >> 32) != 0) return false;
  *base = static_cast<uint32_t>(addr);
  return true;
}
