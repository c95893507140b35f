// Command line and boot options: the load options turned into the kernel
// command line, and the options of that line that steer the stub.
#pragma once

#include <stdint.h>

#include "uefi/efi/types.h"

// Options after which a parameter list stops being parsed, and the longest
// command line kept (bytes, without the NUL).
constexpr uint32_t kCmdlineMaxBytes = 1023;

char* load_options_to_cmdline(efi::EFI_LOADED_IMAGE_PROTOCOL* image, int32_t* size_out);
efi::EFI_STATUS parse_boot_options(const char* cmdline);
char* split_next_param(char* args, char** param, char** val);
int option_list_has(const char* list, const char* word);
char* skip_whitespace(char* text);
int efi_spare_flag_is_clear();

// Number readers kept for option values that take numbers.
int read_int_item(char** cursor, int32_t* value);
char* read_int_list(char* text, int32_t capacity, int32_t* values);
uint64_t parse_size_with_suffix(const char* text, char** end);
