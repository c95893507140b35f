// One-call XZ decoding straight into the kernel destination, with the
// decoder's status turned into a message of our own.
#include <stddef.h>

#include "decompress/boot_cells.h"
#include "decompress/decompress.h"
#include "xz.h"

extern "C" uint32_t xz_crc32(const uint8_t* buf, size_t size, uint32_t crc) {
  // The table holds zeros until fill_crc32_table() has run, so a checksum taken earlier would be
  // wrong.
  const uint32_t* table = boot_cells::crc32_table();
  // Inverting on entry and again on return lets calls be chained: pass 0 for the first block, then
  // the previous result.
  crc = ~crc;
  while (size-- != 0) crc = table[(*buf++ ^ crc) & 0xff] ^ (crc >> 8);
  return ~crc;
}

namespace {

void fill_crc32_table() {
  uint32_t* table = boot_cells::crc32_table();
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t x = i;
    // Bit-reflected CRC32, low bit first. For i = 128, seven plain shifts leave 1 and the eighth
    // gives 0xedb88320, which becomes table[128].
    for (int bit = 0; bit < 8; ++bit) x = (x & 1) ? (x >> 1) ^ 0xedb88320u : x >> 1;
    table[i] = x;
  }
}

}  // namespace

extern "C" const char* xz_status_message(int status) {
  switch (status) {
    case XZ_MEM_ERROR: return "XZ decompressor ran out of memory";
    case XZ_FORMAT_ERROR: return "Input is not in the XZ format (wrong magic bytes)";
    case XZ_OPTIONS_ERROR: return "Input was encoded with settings that are not supported by this XZ decoder";
    case XZ_DATA_ERROR:
    case XZ_BUF_ERROR: return "XZ-compressed data is corrupt";
    default: return "Bug in the XZ decompressor";
  }
}

extern "C" int xz_decompress_single_call(const uint8_t* input, uint32_t input_size, uint8_t* output,
                                         error_routine error) {
  fill_crc32_table();
  xz_dec* decoder = xz_dec_init(XZ_SINGLE, 0);
  if (decoder == nullptr) {
    error("XZ decompressor ran out of memory");
    return -1;
  }
  // The unpacked size is not known here, so the output limit is the largest 32-bit value; the
  // caller must leave enough room at the destination.
  xz_buf buffer = {input, 0, input_size, output, 0, 0xffffffffu};
  // In XZ_SINGLE mode the output buffer doubles as the dictionary, so the heap only holds decoder
  // state.
  int status = xz_dec_run(decoder, &buffer);
  xz_dec_end(decoder);  // gives the heap back before the status is looked at
  if (status == XZ_STREAM_END) return 0;
  error(xz_status_message(status));
  return -1;
}
