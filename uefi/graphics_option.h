// The graphics request of the option video=efifb:..., recorded while the
// command line is parsed and carried out by the graphics step.
#pragma once

#include <stdint.h>

enum graphics_request_kind : uint32_t {
  request_none = 0,
  request_mode = 1,
  request_resolution = 2,
  request_auto = 3,
  request_list = 4,
};

struct graphics_request_record {
  uint32_t kind;
  uint32_t mode_or_width;  // mode number, or width in pixels
  uint32_t height;         // pixels
  int32_t format;          // 0 RGB, 1 BGR (8 bits per colour), -1 any
  uint8_t depth;           // bits per pixel; 0 any
};

// All zero at load; written only by parse_efifb_option, never reset.
extern graphics_request_record graphics_request;

// Applies the items of the text after "efifb:"; keeps no pointer into it.
void parse_efifb_option(const char* text);
