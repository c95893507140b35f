/*
 * Builds report lines in a fixed buffer and sends each to the console in one write, without heap
 * or division. The constructor puts in the prefix, the key and '='; the value methods then append
 * through ch(), which checks for room, and return the line so that calls chain. done() ends the
 * line and writes it out, so a line that never reaches done() prints nothing.
 */
#include "payload/text.h"

#include "payload/console.h"

uint32_t text_length_bounded(const char* s, uint32_t room) {
  uint32_t n = 0;
  while (n < room && s[n] != 0) ++n;
  return n;
}

// The string at s must end within room to match: "ab" with a room of 2 and no NUL is not equal to
// "ab".
bool text_equal_bounded(const char* s, uint32_t room, const char* want) {
  uint32_t i = 0;
  for (; want[i] != 0; ++i) {
    if (i >= room || s[i] != want[i]) return false;
  }
  return i < room && s[i] == 0;
}

report_line::report_line(const char* key, const char* key_suffix) {
  text("orvek-payload: ");
  text(key);
  text(key_suffix);
  ch('=');
}

report_line& report_line::ch(char c) {
  // Keep room for the newline.
  if (len_ < sizeof(buf_) - 2) buf_[len_++] = c;
  return *this;
}

report_line& report_line::text(const char* s) {
  while (*s) ch(*s++);
  return *this;
}

report_line& report_line::escaped(const uint8_t* s, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t c = s[i];
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      ch(static_cast<char>(c));
    } else {
      const char* digits = "0123456789abcdef";
      ch('\\').ch('x').ch(digits[c >> 4]).ch(digits[c & 15]);
    }
  }
  return *this;
}

report_line& report_line::hex(uint32_t v) {
  const char* digits = "0123456789abcdef";
  ch('0').ch('x');
  for (int shift = 28; shift >= 0; shift -= 4) ch(digits[(v >> shift) & 15]);
  return *this;
}

report_line& report_line::hex64(uint64_t v) {
  const char* digits = "0123456789abcdef";
  uint32_t hi = static_cast<uint32_t>(v >> 32), lo = static_cast<uint32_t>(v);
  ch('0').ch('x');
  for (int shift = 28; shift >= 0; shift -= 4) ch(digits[(hi >> shift) & 15]);
  for (int shift = 28; shift >= 0; shift -= 4) ch(digits[(lo >> shift) & 15]);
  return *this;
}

// For 205, 100 goes in twice and gives '2', the zero tens are printed because a digit has already
// come, and '5' is left. The p == 1 test makes 0 print as "0".
report_line& report_line::dec(uint32_t v) {
  // No division on the oldest cores: subtract powers of ten.
  static constexpr uint32_t kPowers[] = {1000000000u, 100000000u, 10000000u, 1000000u, 100000u,
                                         10000u,      1000u,      100u,      10u,      1u};
  bool started = false;
  for (uint32_t p : kPowers) {
    char d = '0';
    while (v >= p) {
      v -= p;
      ++d;
    }
    if (d != '0' || started || p == 1) {
      ch(d);
      started = true;
    }
  }
  return *this;
}

// The newline and the NUL take the two bytes that ch() leaves free, so call this once per line.
// The NUL is not counted in the length written.
void report_line::done() {
  buf_[len_++] = '\n';
  buf_[len_] = 0;
  console_write(buf_, len_);
}

void report_hex(const char* key, uint32_t v) { report_line(key).hex(v).done(); }
void report_hex64(const char* key, uint64_t v) { report_line(key).hex64(v).done(); }
void report_text(const char* key, const char* v) { report_line(key).text(v).done(); }
void report_dec(const char* key, uint32_t v) { report_line(key).dec(v).done(); }
