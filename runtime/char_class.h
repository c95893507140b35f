// Character classes over Latin-1: one byte of class bits per 8-bit
// character. The whitespace class drives the command-line splitter and
// whitespace skip; the digit and hex-letter classes drive strtoull.
#pragma once

#include <stdint.h>

// A plain byte array reached PC-relative: hidden, so no GOT entry.
#pragma GCC visibility push(hidden)
extern "C" const uint8_t char_class_table[256];
#pragma GCC visibility pop

enum char_class_bits : uint8_t {
  kCharUpper = 0x01,
  kCharLower = 0x02,
  kCharDigit = 0x04,
  kCharControl = 0x08,
  kCharPunct = 0x10,
  kCharSpace = 0x20,      // TAB, LF, VT, FF, CR, space, 0xA0
  kCharHexLetter = 0x40,  // A-F, a-f
  kCharHardSpace = 0x80,  // space, 0xA0
};

inline uint8_t char_class(char c) { return char_class_table[static_cast<uint8_t>(c)]; }
inline bool char_is_space(char c) { return (char_class(c) & kCharSpace) != 0; }
inline bool char_is_digit(char c) { return (char_class(c) & kCharDigit) != 0; }
inline bool char_is_hex_digit(char c) { return (char_class(c) & (kCharDigit | kCharHexLetter)) != 0; }
