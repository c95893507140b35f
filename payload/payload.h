// The demo payload: a small kernel that reports how it was entered and
// then powers the machine off. Plain #defines shared with start.S first.
#pragma once

// Words at the start of the payload, patched by pack.py after the link.
#define PAYLOAD_MAGIC 0x5056524f      /* "ORVP" */
#define PAYLOAD_MAGIC_OFFSET 4
#define PAYLOAD_SIZE_OFFSET 8         /* total bytes, padding included */
#define PAYLOAD_CRC_OFFSET 12         /* CRC32 of every byte, this word read as 0 */
/* Past the last byte: first the payload's few globals, then its stack. */
#define PAYLOAD_GLOBALS_SIZE 0x1000
#define PAYLOAD_STACK_SIZE 0x10000

// Entry state as start.S records it, before anything else runs.
#define ENTRY_R0 0
#define ENTRY_R1 4
#define ENTRY_R2 8
#define ENTRY_CPSR 12
#define ENTRY_BASE 16
#define ENTRY_SIZE 20
#define ENTRY_STATE_BYTES 24

#ifndef __ASSEMBLER__
#include <stddef.h>
#include <stdint.h>

#pragma GCC visibility push(hidden)

struct entry_state {
  uint32_t r0, r1, r2, cpsr, base, size;
};
static_assert(sizeof(entry_state) == ENTRY_STATE_BYTES);

// The payload's writable state. It has no .data or .bss (the checksum
// covers every byte of the file), so this lives just past its end.
struct payload_globals {
  uint32_t pl011;  // 0: write through semihosting
  uint32_t crc_table[256];
};
static_assert(sizeof(payload_globals) <= PAYLOAD_GLOBALS_SIZE);
payload_globals& globals();

extern "C" {
extern const uint8_t _start[];
[[noreturn]] void payload_main(const entry_state* entry);
// start.S: system registers and the calls out of the machine.
uint32_t read_sctlr();
uint32_t read_hsctlr();
uint32_t semihosting_call(uint32_t op, const void* arg);
uint32_t psci_call_hvc(uint32_t function);
uint32_t psci_call_smc(uint32_t function);
// The compiler may emit calls to these on its own.
void* memcpy(void* dst, const void* src, size_t n);
void* memset(void* dst, int c, size_t n);
}

#pragma GCC visibility pop
#endif
