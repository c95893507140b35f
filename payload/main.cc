// The demo payload's report: how it was entered (registers, mode, caches,
// where it runs), whether every one of its bytes arrived, and on the UEFI
// road what the firmware left for it. Then it powers the machine off.
#include "payload/payload.h"

#include "payload/console.h"
#include "payload/fdt_reader.h"
#include "payload/stdout_uart.h"
#include "payload/text.h"
#include "payload/uefi_report.h"

namespace {
constexpr uint32_t kModeMask = 0x1f, kModeUsr = 0x10, kModeHyp = 0x1a;
constexpr uint32_t kPsrA = 1u << 8, kPsrI = 1u << 7, kPsrF = 1u << 6;
constexpr uint32_t kCtrlM = 1u << 0, kCtrlC = 1u << 2, kCtrlI = 1u << 12;
constexpr uint32_t kAtagCore = 0x54410001;
constexpr uint32_t kPsciSystemOff = 0x84000008;
constexpr uint32_t kSysExitExtended = 0x20, kAdpStoppedApplicationExit = 0x20026;

const char* mode_name(uint32_t mode) {
  if (mode == 0x10) return "usr";
  if (mode == 0x11) return "fiq";
  if (mode == 0x12) return "irq";
  if (mode == 0x13) return "svc";
  if (mode == 0x16) return "mon";
  if (mode == 0x17) return "abt";
  if (mode == 0x1a) return "hyp";
  if (mode == 0x1b) return "und";
  if (mode == 0x1f) return "sys";
  return "unknown";
}

// Builds the lookup table, then sums the payload's own bytes through it. The table goes to
// globals(), past the payload's end, so filling it changes none of the bytes being summed. It
// stays there for crc32_bytes in the UEFI report, which must therefore run later.
uint32_t crc32_of_self(const entry_state& e) {
  uint32_t* table = globals().crc_table;
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    // One round per bit, lowest bit first: n = 0x80 shifts down to 1 in seven rounds, and the
    // eighth makes table[0x80] equal 0xedb88320.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  const uint8_t* p = reinterpret_cast<const uint8_t*>(e.base);
  uint32_t crc = 0xffffffffu;
  for (uint32_t i = 0; i < e.size; ++i) {
    // The stored checksum itself counts as four zero bytes.
    uint8_t b = (i >= PAYLOAD_CRC_OFFSET && i < PAYLOAD_CRC_OFFSET + 4) ? 0 : p[i];
    crc = table[(crc ^ b) & 0xff] ^ (crc >> 8);
  }
  return ~crc;
}

[[noreturn]] void power_off(const fdt_reader& fdt, bool have_fdt, bool all_ok) {
  if (have_fdt) {
    int32_t psci = fdt.find_path("/psci", 5);
    bool has_off = fdt.has_string(psci, "compatible", "arm,psci-0.2") ||
                   fdt.has_string(psci, "compatible", "arm,psci-1.0");
    if (psci >= 0 && has_off) {
      if (fdt.has_string(psci, "method", "hvc")) {
        report_text("end", "psci-hvc");
        // Should the PSCI call return, control drops to the semihosting exit below, and the report
        // then carries two end lines.
        psci_call_hvc(kPsciSystemOff);
      } else if (fdt.has_string(psci, "method", "smc")) {
        report_text("end", "psci-smc");
        psci_call_smc(kPsciSystemOff);
      }
    }
  }
  report_text("end", "semihosting");
  // The extended exit takes a pointer to this pair, reason first and exit status second: 0 when
  // the checksum matched, 1 when it did not.
  uint32_t block[2] = {kAdpStoppedApplicationExit, all_ok ? 0u : 1u};
  semihosting_call(kSysExitExtended, block);
  for (;;) {
  }
}
}  // namespace

// Works the address out on each call from the patched size word and rounds it up to 8 bytes: a
// base of 0x8000 and a size of 0x1235 give 0x9238.
payload_globals& globals() {
  uint32_t base = reinterpret_cast<uint32_t>(_start);
  uint32_t size = *reinterpret_cast<const volatile uint32_t*>(_start + PAYLOAD_SIZE_OFFSET);
  return *reinterpret_cast<payload_globals*>((base + size + 7) & ~7u);
}

void payload_main(const entry_state* entry) {
  const entry_state e = *entry;
  // Semihosting is the default until a PL011 is found. Both choices come before the first report
  // line, so one console gets the whole report.
  console_use_semihosting();

  fdt_reader fdt;
  bool have_fdt = fdt.open(e.r2);
  uint32_t uart = 0;
  if (have_fdt && find_stdout_pl011(fdt, &uart)) console_use_pl011(uart);

  report_text("begin", "orvek-demo");
  report_hex("r0", e.r0);
  report_hex("r1", e.r1);
  report_hex("r2", e.r2);
  report_hex("cpsr", e.cpsr);
  // A cpsr of 0x1d3, for example, gives mode=svc and masks=aif.
  uint32_t mode = e.cpsr & kModeMask;
  report_text("mode", mode_name(mode));
  {
    report_line masks("masks");
    if (e.cpsr & kPsrA) masks.ch('a');
    if (e.cpsr & kPsrI) masks.ch('i');
    if (e.cpsr & kPsrF) masks.ch('f');
    if ((e.cpsr & (kPsrA | kPsrI | kPsrF)) == 0) masks.text("none");
    masks.done();
  }
  // User mode may not read SCTLR and the attempt would trap, so these lines are left out there.
  if (mode != kModeUsr) {
    uint32_t sctlr = read_sctlr();
    report_hex("sctlr", sctlr);
    uint32_t ctrl = sctlr;
    // In hyp mode HSCTLR governs the MMU and caches, so the three on/off lines follow it, while
    // the sctlr line still shows the other register.
    if (mode == kModeHyp) {
      ctrl = read_hsctlr();
      report_hex("hsctlr", ctrl);
    }
    report_text("mmu", (ctrl & kCtrlM) ? "on" : "off");
    report_text("dcache", (ctrl & kCtrlC) ? "on" : "off");
    report_text("icache", (ctrl & kCtrlI) ? "on" : "off");
  }
  report_hex("pc", e.base);
  report_hex("size", e.size);
  uint32_t expected = *reinterpret_cast<const volatile uint32_t*>(e.base + PAYLOAD_CRC_OFFSET);
  uint32_t crc = crc32_of_self(e);
  report_hex("crc", crc);
  report_hex("crc-expected", expected);
  report_text("checksum", crc == expected ? "ok" : "bad");

  // A valid devicetree wins. Otherwise r2 is tried as an ATAG list, whose second word is the first
  // tag; zero and misaligned values are ruled out before that load.
  if (have_fdt) {
    report_text("boot-data", "fdt");
    report_hex("fdt-size", fdt.size);
    report_dec("fdt-rsv", fdt.reservations());
  } else if (e.r2 != 0 && (e.r2 & 3) == 0 &&
             *reinterpret_cast<const volatile uint32_t*>(e.r2 + 4) == kAtagCore) {
    report_text("boot-data", "atags");
  } else {
    report_text("boot-data", "unknown");
  }
  if (uart != 0) {
    report_line("console").text("pl011@").hex(uart).done();
  } else {
    report_text("console", "semihosting");
  }
  if (have_fdt) report_fdt_and_uefi(fdt);
  power_off(fdt, have_fdt, crc == expected);
}

// Copies upward a byte at a time, so neither pointer needs alignment, but the ranges must not
// overlap.
extern "C" void* memcpy(void* dst, const void* src, size_t n) {
  auto* d = static_cast<uint8_t*>(dst);
  auto* s = static_cast<const uint8_t*>(src);
  for (size_t i = 0; i < n; ++i) d[i] = s[i];
  return dst;
}

extern "C" void* memset(void* dst, int c, size_t n) {
  auto* d = static_cast<uint8_t*>(dst);
  for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(c);
  return dst;
}
