// The grammar of video=efifb:<items>: mode=N, WxH[-rgb|-bgr|-depth], auto,
// list, separated by ','. Each recognised item overwrites the request kind
// and the fields it uses; anything else is skipped silently.
#include "uefi/graphics_option.h"

#include "runtime/char_class.h"
#include "runtime/number.h"

// Works through the option text from left to right and keeps the outcome in one global record.
// Each item is offered to the parsers in turn. A parser reads with a cursor of its own, and
// advances the caller's pointer and writes the record only once the whole item, terminator
// included, has matched. A failed attempt therefore leaves both untouched for the next parser.
graphics_request_record graphics_request = {};

namespace {

bool starts_with(const char* s, const char* word) {
  return __builtin_strncmp(s, word, __builtin_strlen(word)) == 0;
}

// The end of an item: NUL, or ',' which is consumed.
bool item_end(const char** p) {
  // NUL is not stepped over, so the main loop still sees it and stops.
  if (**p == 0) return true;
  if (**p == ',') {
    ++*p;
    return true;
  }
  return false;
}

bool parse_mode(const char** p) {
  const char* s = *p;
  if (!starts_with(s, "mode=")) return false;
  char* end;
  const uint64_t mode = strtoull(s + 5, &end, 0);
  const char* q = end;
  if (!item_end(&q)) return false;
  graphics_request.kind = request_mode;
  graphics_request.mode_or_width = static_cast<uint32_t>(mode);
  *p = q;
  return true;
}

bool parse_resolution(const char** p) {
  const char* s = *p;
  if (!char_is_digit(*s)) return false;
  char* end;
  const uint64_t width = strtoull(s, &end, 10);
  if (end[0] != 'x' || !char_is_digit(end[1])) return false;
  const uint64_t height = strtoull(end + 1, &end, 10);
  int32_t format = -1;
  uint8_t depth = 0;
  const char* q = end;
  // "1024x768-32" stores depth 32 with format -1; "1024x768-bgr" stores format 1 with depth 0.
  if (*q == '-') {
    ++q;
    if (starts_with(q, "rgb")) {
      format = 0;
      q += 3;
    } else if (starts_with(q, "bgr")) {
      format = 1;
      q += 3;
    } else if (char_is_digit(*q)) {
      depth = static_cast<uint8_t>(strtoull(q, &end, 10));
      q = end;
    } else {
      return false;
    }
  }
  if (!item_end(&q)) return false;
  graphics_request.kind = request_resolution;
  graphics_request.mode_or_width = static_cast<uint32_t>(width);
  graphics_request.height = static_cast<uint32_t>(height);
  graphics_request.format = format;
  graphics_request.depth = depth;
  *p = q;
  return true;
}

// The word must fill the item: "automatic" fails at the 'm'. Numbers left by an earlier item stay
// in the record, as only kind is written.
bool parse_word(const char** p, const char* word, uint32_t kind) {
  if (!starts_with(*p, word)) return false;
  const char* q = *p + __builtin_strlen(word);
  if (!item_end(&q)) return false;
  graphics_request.kind = kind;
  *p = q;
  return true;
}

}  // namespace

void parse_efifb_option(const char* text) {
  const char* p = text;
  while (*p) {
    if (parse_mode(&p) || parse_resolution(&p) || parse_word(&p, "auto", request_auto) ||
        parse_word(&p, "list", request_list))
      continue;
    while (*p && *p != ',') ++p;
    // This step guarantees progress on an empty item, as in "auto,,list", where the skip loop
    // moves nothing.
    if (*p == ',') ++p;
  }
}
