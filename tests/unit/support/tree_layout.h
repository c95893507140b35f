// Devicetree blobs that dtc and the library never write: a good tree's
// blocks laid out again at chosen offsets, so a test can move a block off
// its alignment, drop the reservation terminator, or end the blob inside a
// property. Header-only; used by the tests of both roads.
#pragma once

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <vector>

namespace tree_layout {

enum Field : uint32_t {
  kTotalSize = 4,
  kOffStruct = 8,
  kOffStrings = 12,
  kOffMemRsv = 16,
  kSizeStrings = 32,
  kSizeStruct = 36,
};

inline uint32_t get(const std::vector<uint8_t>& t, uint32_t field) {
  return uint32_t(t[field]) << 24 | uint32_t(t[field + 1]) << 16 | uint32_t(t[field + 2]) << 8 | t[field + 3];
}
inline void put(std::vector<uint8_t>& t, uint32_t field, uint32_t v) {
  t[field] = uint8_t(v >> 24);
  t[field + 1] = uint8_t(v >> 16);
  t[field + 2] = uint8_t(v >> 8);
  t[field + 3] = uint8_t(v);
}

struct Blocks {
  std::vector<uint8_t> rsv, dt_struct, strings;
};

// The three blocks of a good version-17 tree.
inline Blocks blocks_of(const std::vector<uint8_t>& t) {
  auto slice = [&](uint32_t off, uint32_t size) {
    return std::vector<uint8_t>(t.begin() + off, t.begin() + off + size);
  };
  const uint32_t rsv = get(t, kOffMemRsv), dt_struct = get(t, kOffStruct);
  // The reservation block runs up to the next block after it.
  uint32_t rsv_end = get(t, kTotalSize);
  for (uint32_t next : {dt_struct, get(t, kOffStrings)})
    if (next >= rsv && next < rsv_end) rsv_end = next;
  return {slice(rsv, rsv_end - rsv), slice(dt_struct, get(t, kSizeStruct)),
          slice(get(t, kOffStrings), get(t, kSizeStrings))};
}

// A tree with `t`'s header and these blocks at these offsets, zeros between
// them; its totalsize ends with the last block.
inline std::vector<uint8_t> tree_of(const std::vector<uint8_t>& t, const Blocks& b, uint32_t rsv_at,
                                    uint32_t struct_at, uint32_t strings_at) {
  const uint32_t end = std::max({rsv_at + uint32_t(b.rsv.size()), struct_at + uint32_t(b.dt_struct.size()),
                                 strings_at + uint32_t(b.strings.size())});
  std::vector<uint8_t> out(end, 0);
  memcpy(out.data(), t.data(), 40);
  auto place = [&](const std::vector<uint8_t>& block, uint32_t at) {
    std::copy(block.begin(), block.end(), out.begin() + at);
  };
  place(b.rsv, rsv_at);
  place(b.dt_struct, struct_at);
  place(b.strings, strings_at);
  put(out, kTotalSize, end);
  put(out, kOffMemRsv, rsv_at);
  put(out, kOffStruct, struct_at);
  put(out, kOffStrings, strings_at);
  put(out, kSizeStruct, uint32_t(b.dt_struct.size()));
  put(out, kSizeStrings, uint32_t(b.strings.size()));
  return out;
}

// The malformed layouts both roads must refuse, and one good layout that
// shows the rearranging itself keeps a tree readable.
enum class Layout { kMoved, kRsvUnterminated, kRsvOdd, kRsvOffEight, kStructOffFour };

inline const char* name(Layout l) {
  switch (l) {
    case Layout::kMoved: return "blocks moved, still aligned";
    case Layout::kRsvUnterminated: return "reservation block without its terminating entry";
    case Layout::kRsvOdd: return "reservation block at an odd offset";
    case Layout::kRsvOffEight: return "reservation block 4 but not 8 aligned";
    case Layout::kStructOffFour: return "structure block not 4 aligned";
  }
  return "?";
}

// `t` rearranged: strings first, then the structure block, then the
// reservation block, each where the layout puts it.
inline std::vector<uint8_t> relayout(const std::vector<uint8_t>& t, Layout l) {
  Blocks b = blocks_of(t);
  const uint32_t strings_at = 40;
  uint32_t struct_at = (strings_at + uint32_t(b.strings.size()) + 7) & ~7u;
  if (l == Layout::kStructOffFour) struct_at += 2;
  uint32_t rsv_at = (struct_at + uint32_t(b.dt_struct.size()) + 15) & ~7u;
  if (l == Layout::kRsvOdd) rsv_at += 1;
  if (l == Layout::kRsvOffEight) rsv_at += 4;
  // The terminator is the last entry; without it the block runs to the end.
  if (l == Layout::kRsvUnterminated) b.rsv.resize(b.rsv.size() - 16);
  return tree_of(t, b, rsv_at, struct_at, strings_at);
}

constexpr Layout kMalformed[] = {Layout::kRsvUnterminated, Layout::kRsvOdd, Layout::kRsvOffEight,
                                 Layout::kStructOffFour};

}  // namespace tree_layout
