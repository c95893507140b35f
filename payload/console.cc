/*
 * Sends report text to a PL011 UART, or through semihosting while the base in globals().pl011 is
 * 0. The last console_use call before a write decides.
 */
#include "payload/console.h"

#include "payload/payload.h"

namespace {
constexpr uint32_t kSysWrite0 = 0x04;
constexpr uint32_t kPl011Dr = 0x00, kPl011Fr = 0x18, kPl011FrTxff = 1u << 5;

volatile uint32_t& reg(uint32_t base, uint32_t off) {
  return *reinterpret_cast<volatile uint32_t*>(base + off);
}
}  // namespace

void console_use_pl011(uint32_t base) { globals().pl011 = base; }
void console_use_semihosting() { globals().pl011 = 0; }

void console_write(const char* text, uint32_t len) {
  uint32_t base = globals().pl011;
  if (base == 0) {
    // SYS_WRITE0 takes a NUL-terminated string; report lines are.
    semihosting_call(kSysWrite0, text);
    return;
  }
  for (uint32_t i = 0; i < len; ++i) {
    // Wait while the transmit FIFO is full; a byte written then would be lost.
    while (reg(base, kPl011Fr) & kPl011FrTxff) {
    }
    reg(base, kPl011Dr) = static_cast<uint8_t>(text[i]);
  }
}
