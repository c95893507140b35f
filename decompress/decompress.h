// Decompression driver, XZ wrapper, boot heap and the fatal halt.
#pragma once

#include <stdint.h>

extern "C" {

using error_routine = void (*)(const char* message);

// Unpacks the payload to `output`; returns only on success.
void decompress_payload(uint32_t output, uint32_t heap_start, uint32_t heap_end, uint32_t machine_type);
// 0 on success; -1 after `error` was called (and returned).
int xz_decompress_single_call(const uint8_t* input, uint32_t input_size, uint8_t* output, error_routine error);
// The message for a decoder status other than the end of the stream.
const char* xz_status_message(int status);

void* boot_heap_alloc(int32_t size);
void boot_heap_free(void* block);

[[noreturn]] void halt_with_message(const char* message);
[[noreturn]] void report_division_by_zero();
[[noreturn]] void report_buffer_overflow(const char* name);
void boot_console_write(const char* text);
// The console's character output (boot_console.cc).
void boot_console_putc(char c);

}
