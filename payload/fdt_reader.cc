/*
 * Reads a flattened devicetree in place, without copying it. A successful open() checks the header
 * and records the block offsets that every lookup depends on, so it has to come first. Nodes are
 * handled as byte offsets of their begin token inside the blob, with -1 for not found. The
 * searches walk the token stream and note the chain of ancestors, which fdt_reg_address() then
 * climbs to turn a bus address into a root-level one.
 */
#include "payload/fdt_reader.h"

#include "payload/text.h"

namespace {
constexpr uint32_t kMagic = 0xd00dfeed;
constexpr uint32_t kBeginNode = 1, kEndNode = 2, kProp = 3, kNop = 4, kEnd = 9;
// The cap also keeps offsets far below 2 GiB, so they fit in int32_t and small sums such as o + 12
// cannot wrap.
constexpr uint32_t kMaxBlob = 64u << 20;
constexpr int32_t kMaxDepth = 16;

uint32_t align4(uint32_t v) { return (v + 3) & ~3u; }
}  // namespace

uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

uint64_t be64(const uint8_t* p) { return (uint64_t{be32(p)} << 32) | be32(p + 4); }

bool fdt_reader::open(uint32_t address) {
  if (address == 0 || (address & 3) != 0) return false;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(address);
  if (be32(p) != kMagic) return false;
  uint32_t total = be32(p + 4);
  // The last header word read below sits at offset 36, hence at least 40 bytes. This also keeps
  // total - 16 from wrapping.
  if (total < 40 || total > kMaxBlob) return false;
  uint32_t version = be32(p + 20);
  if (version < 16) return false;
  uint32_t so = be32(p + 8), sto = be32(p + 12), ro = be32(p + 16);
  uint32_t sts = be32(p + 32), ss = be32(p + 36);
  // Subtracting from total avoids a wrapping sum: with total 0x1000, so 0x40 and ss 0xffffffd0, so
  // + ss would be 0x10 and look fine, but ss > 0xfc0 rejects it.
  if (so > total || ss > total - so || sto > total || sts > total - sto || ro > total - 16) return false;
  if ((so & 3) || (ro & 7)) return false;
  blob = p;
  size = total;
  struct_off = so;
  struct_size = ss;
  strings_off = sto;
  strings_size = sts;
  rsvmap_off = ro;
  return ss >= 4 && be32(p + so) == kBeginNode;
}

// Skips the token, the name with its NUL, and the padding. For "cpus" at node 0x38 the NUL is at
// 0x40 and the result is 0x44. An unterminated name gives the block end, which stops the callers'
// loops.
uint32_t fdt_reader::after_name(uint32_t node) const {
  uint32_t end = struct_off + struct_size;
  uint32_t o = node + 4;
  while (o < end && blob[o] != 0) ++o;
  return o < end ? align4(o + 1) : end;
}

// Returns 0 for a property that runs past the block; callers must test for it. A property at 0x40
// with 5 bytes of data ends at 0x51, so the next token is at 0x54.
uint32_t fdt_reader::after_prop(uint32_t prop) const {
  uint32_t end = struct_off + struct_size;
  if (prop + 12 > end) return 0;
  uint32_t len = be32(blob + prop + 4);
  if (len > end - prop - 12) return 0;
  return align4(prop + 12 + len);
}

// Returns the offset after the FDT_END_NODE matching `node`, or the end.
uint32_t fdt_reader::skip_node(uint32_t node) const {
  uint32_t end = struct_off + struct_size;
  uint32_t o = after_name(node);
  // The begin token of `node` itself is already behind us, so one level is open.
  int32_t level = 1;
  while (o + 4 <= end) {
    uint32_t tok = be32(blob + o);
    if (tok == kBeginNode) {
      ++level;
      o = after_name(o);
    } else if (tok == kEndNode) {
      o += 4;
      if (--level == 0) return o;
    } else if (tok == kProp) {
      o = after_prop(o);
      if (o == 0) return end;
    } else if (tok == kNop) {
      o += 4;
    } else {
      return end;
    }
  }
  return end;
}

// The result points into the blob: big-endian data, valid as long as the tree stays in place.
// `len` may be null.
const uint8_t* fdt_reader::prop(int32_t node, const char* name, uint32_t* len) const {
  if (node < 0 || blob == nullptr) return nullptr;
  uint32_t end = struct_off + struct_size;
  uint32_t o = after_name(static_cast<uint32_t>(node));
  while (o + 4 <= end) {
    uint32_t tok = be32(blob + o);
    if (tok == kNop) {
      o += 4;
      continue;
    }
    // Properties precede child nodes, so any other token ends this node's list, and a child's
    // property is never taken for its own.
    if (tok != kProp || o + 12 > end) return nullptr;
    uint32_t plen = be32(blob + o + 4), nameoff = be32(blob + o + 8);
    if (plen > end - o - 12) return nullptr;
    if (nameoff < strings_size) {
      const char* pname = reinterpret_cast<const char*>(blob + strings_off + nameoff);
      uint32_t room = strings_size - nameoff;
      if (text_equal_bounded(pname, room, name)) {
        if (len) *len = plen;
        return blob + o + 12;
      }
    }
    o = align4(o + 12 + plen);
  }
  return nullptr;
}

bool fdt_reader::prop_u32(int32_t node, const char* name, uint32_t* out) const {
  uint32_t len = 0;
  const uint8_t* p = prop(node, name, &len);
  // On failure `out` is left untouched; cells_of() counts on that to keep its default.
  if (!p || len != 4) return false;
  *out = be32(p);
  return true;
}

bool fdt_reader::has_string(int32_t node, const char* name, const char* value) const {
  uint32_t len = 0;
  const uint8_t* p = prop(node, name, &len);
  if (!p) return false;
  uint32_t i = 0;
  while (i < len) {
    const char* s = reinterpret_cast<const char*>(p + i);
    uint32_t n = text_length_bounded(s, len - i);
    // The value is a list of NUL-terminated strings. In "arm,pl011", "arm,primecell" the first has
    // n = 9, so the second starts at i = 10. The end of a string must lie inside the value for it
    // to match.
    if (n < len - i && text_equal_bounded(s, n + 1, value)) return true;
    i += n + 1;
  }
  return false;
}

// `path` needs no NUL. Empty components are skipped, so "/" yields the root at depth 0. `parents`,
// if given, needs kMaxDepth slots; parents[depth] is the node found.
int32_t fdt_reader::find_path(const char* path, uint32_t path_len, int32_t* parents, int32_t* depth) const {
  if (blob == nullptr || path_len == 0 || path[0] != '/') return -1;
  uint32_t end = struct_off + struct_size;
  uint32_t node = struct_off;
  int32_t d = 0;
  if (parents) parents[0] = static_cast<int32_t>(node);
  uint32_t i = 1;
  while (i < path_len) {
    uint32_t j = i;
    while (j < path_len && path[j] != '/') ++j;
    uint32_t comp_len = j - i;
    if (comp_len == 0) {
      i = j + 1;
      continue;
    }
    // Look for a child of `node` whose name is the component (with or
    // without its unit address).
    uint32_t o = after_name(node);
    bool found = false;
    while (o + 4 <= end) {
      uint32_t tok = be32(blob + o);
      if (tok == kProp) {
        o = after_prop(o);
        if (o == 0) return -1;
      } else if (tok == kNop) {
        o += 4;
      } else if (tok == kBeginNode) {
        const char* name = reinterpret_cast<const char*>(blob + o + 4);
        uint32_t room = end - o - 4;
        uint32_t n = text_length_bounded(name, room);
        bool has_unit = false;
        for (uint32_t k = 0; k < comp_len; ++k) has_unit |= path[i + k] == '@';
        // "serial" matches "serial@9000000", but a component with its own '@' must match in full.
        // The first match in tree order wins.
        bool match = (n == comp_len || (!has_unit && n > comp_len && name[comp_len] == '@'));
        for (uint32_t k = 0; match && k < comp_len; ++k) match = name[k] == path[i + k];
        if (match) {
          node = o;
          found = true;
          break;
        }
        // Jump over the whole subtree so that only direct children are compared.
        o = skip_node(o);
      } else {
        return -1;
      }
    }
    if (!found || d + 1 >= kMaxDepth) return -1;
    ++d;
    if (parents) parents[d] = static_cast<int32_t>(node);
    i = j + 1;
  }
  if (depth) *depth = d;
  return static_cast<int32_t>(node);
}

int32_t fdt_reader::find_compatible(const char* compat, int32_t* parents, int32_t* depth) const {
  if (blob == nullptr) return -1;
  uint32_t end = struct_off + struct_size;
  uint32_t o = struct_off;
  // The root's begin token raises this to 0. Siblings overwrite the same slot, so on a match
  // parents[0..d] is exactly the path from the root.
  int32_t d = -1;
  while (o + 4 <= end) {
    uint32_t tok = be32(blob + o);
    if (tok == kBeginNode) {
      if (++d >= kMaxDepth) return -1;
      parents[d] = static_cast<int32_t>(o);
      if (has_string(static_cast<int32_t>(o), "compatible", compat)) {
        *depth = d;
        return static_cast<int32_t>(o);
      }
      o = after_name(o);
    } else if (tok == kEndNode) {
      --d;
      o += 4;
    } else if (tok == kProp) {
      o = after_prop(o);
      if (o == 0) return -1;
    } else if (tok == kNop) {
      o += 4;
    } else {
      return -1;
    }
  }
  return -1;
}

uint32_t fdt_reader::reservations() const {
  if (blob == nullptr) return 0;
  uint32_t n = 0;
  // An all-zero entry ends the map; without one, the count stops at the blob's end.
  for (uint32_t o = rsvmap_off; o + 16 <= size; o += 16, ++n) {
    if (be64(blob + o) == 0 && be64(blob + o + 8) == 0) return n;
  }
  return n;
}

namespace {
uint64_t read_cells(const uint8_t* p, uint32_t cells) {
  // Zero cells give 0; beyond two cells only the low 64 bits survive.
  uint64_t v = 0;
  for (uint32_t i = 0; i < cells; ++i) v = (v << 32) | be32(p + 4 * i);
  return v;
}

uint32_t cells_of(const fdt_reader& fdt, int32_t node, const char* name, uint32_t dflt) {
  uint32_t v = dflt;
  // Limiting counts to 4 keeps a ranges entry within 48 bytes.
  if (!fdt.prop_u32(node, name, &v) || v > 4) return dflt;
  return v;
}
}  // namespace

bool fdt_reg_address(const fdt_reader& fdt, const int32_t* parents, int32_t depth, uint64_t* out) {
  if (depth < 1) return false;
  uint32_t len = 0;
  const uint8_t* reg = fdt.prop(parents[depth], "reg", &len);
  // The parent's cell count, not the node's own, sets the layout of "reg".
  uint32_t ac = cells_of(fdt, parents[depth - 1], "#address-cells", 2);
  if (!reg || ac == 0 || len < 4 * ac) return false;
  uint64_t addr = read_cells(reg, ac);
  // Walk up: each bus with a non-empty "ranges" maps its child space into
  // its parent's.
  for (int32_t bus = depth - 1; bus >= 1; --bus) {
    // The loop stops before parents[0], as the root's address space is the final one.
    uint32_t rlen = 0;
    const uint8_t* ranges = fdt.prop(parents[bus], "ranges", &rlen);
    if (!ranges) return false;  // not mapped into the parent at all
    if (rlen == 0) continue;    // identity
    uint32_t child_ac = cells_of(fdt, parents[bus], "#address-cells", 2);
    uint32_t child_sc = cells_of(fdt, parents[bus], "#size-cells", 1);
    uint32_t parent_ac = cells_of(fdt, parents[bus - 1], "#address-cells", 2);
    uint32_t entry = 4 * (child_ac + parent_ac + child_sc);
    // A zero-length entry would keep the loop below from advancing.
    if (entry == 0) return false;
    bool mapped = false;
    for (uint32_t o = 0; o + entry <= rlen; o += entry) {
      uint64_t child = read_cells(ranges + o, child_ac);
      uint64_t parent = read_cells(ranges + o + 4 * child_ac, parent_ac);
      uint64_t size = read_cells(ranges + o + 4 * (child_ac + parent_ac), child_sc);
      // Comparing the distance avoids overflow in child + size. With child 0, parent 0x3f000000
      // and size 0x1000000, address 0x1000 becomes 0x3f001000.
      if (addr >= child && addr - child < size) {
        addr = addr - child + parent;
        mapped = true;
        break;
      }
    }
    if (!mapped) return false;
  }
  *out = addr;
  return true;
}
