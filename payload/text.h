// Bounded string helpers and the report line builder of the payload.
#pragma once

#include <stdint.h>

#pragma GCC visibility push(hidden)

uint32_t text_length_bounded(const char* s, uint32_t room);
// True when the NUL-terminated `want` equals the string at `s`, which is
// followed by at most `room` readable bytes.
bool text_equal_bounded(const char* s, uint32_t room, const char* want);

// One report line: "orvek-payload: key=value\n", built in a fixed buffer
// and handed to the console when done. The buffer holds the longest value
// a report carries whole: a command line of 1023 bytes, every byte escaped.
// Anything longer is cut.
class report_line {
 public:
  explicit report_line(const char* key, const char* key_suffix = "");
  report_line& text(const char* s);
  // At most `n` bytes; bytes outside printable ASCII (and '\\') become \xNN.
  report_line& escaped(const uint8_t* s, uint32_t n);
  report_line& hex(uint32_t v);   // 0x%08x
  report_line& hex64(uint64_t v); // 0x%016llx
  report_line& dec(uint32_t v);
  report_line& ch(char c);
  void done();

 private:
  char buf_[64 + 4 * 1023 + 2];
  uint32_t len_ = 0;
};

// Short forms for the usual single-value lines.
void report_hex(const char* key, uint32_t v);
void report_hex64(const char* key, uint64_t v);
void report_text(const char* key, const char* v);
void report_dec(const char* key, uint32_t v);

#pragma GCC visibility pop
