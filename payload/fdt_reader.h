// A small read-only walker over a flattened devicetree, enough for the
// payload to find its UART, PSCI and "/chosen". Every read is a byte read
// (no unaligned access with the MMU off) and bounded by the blob's size.
#pragma once

#include <stdint.h>

#pragma GCC visibility push(hidden)

uint32_t be32(const uint8_t* p);
uint64_t be64(const uint8_t* p);

struct fdt_reader {
  const uint8_t* blob = nullptr;
  uint32_t size = 0;
  uint32_t struct_off = 0, struct_size = 0;
  uint32_t strings_off = 0, strings_size = 0;
  uint32_t rsvmap_off = 0;

  // Checks magic, version and that every block lies inside the blob.
  bool open(uint32_t address);

  // Node handles are offsets of FDT_BEGIN_NODE tokens; -1 means none.
  int32_t root() const { return static_cast<int32_t>(struct_off); }
  // "/a/b" from the root; fills `parents` (root first) when given.
  int32_t find_path(const char* path, uint32_t path_len, int32_t* parents = nullptr,
                    int32_t* depth = nullptr) const;
  // First node whose "compatible" list holds `compat`.
  int32_t find_compatible(const char* compat, int32_t* parents, int32_t* depth) const;
  const uint8_t* prop(int32_t node, const char* name, uint32_t* len) const;
  bool prop_u32(int32_t node, const char* name, uint32_t* out) const;
  bool has_string(int32_t node, const char* name, const char* value) const;
  // Number of entries before the terminating pair of zeros.
  uint32_t reservations() const;

 private:
  // Offset just after the name of the node at `node`.
  uint32_t after_name(uint32_t node) const;
  // Offset just after the FDT_PROP at `prop`, or 0 when its value runs past
  // the structure block (no property ends at offset 0).
  uint32_t after_prop(uint32_t prop) const;
  uint32_t skip_node(uint32_t node) const;
};

// Bus address of the first "reg" entry of the node at the end of `parents`,
// translated through the "ranges" of its ancestors.
bool fdt_reg_address(const fdt_reader& fdt, const int32_t* parents, int32_t depth, uint64_t* out);

#pragma GCC visibility pop
