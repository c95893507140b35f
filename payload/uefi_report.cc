// The UEFI road's part of the report. Everything here is read with byte
// loads (records from the firmware may be packed or oddly placed) and every
// address is checked against the memory map before it is read, so a wrong
// pointer gives an "error=" line instead of a fault.
#include "payload/uefi_report.h"

#include "payload/payload.h"
#include "payload/text.h"

namespace {
constexpr uint64_t kSystemTableSignature = 0x5453595320494249ull;  // "IBI SYST"
constexpr uint64_t kMemoryRuntime = 1ull << 63;
constexpr uint32_t kPage = 4096;
constexpr uint32_t kSnapshotHeader = 24;  // the snapshot record before its descriptors
constexpr uint32_t kMaxConfigTables = 256;
constexpr uint32_t kMaxMapBytes = 1u << 20;
constexpr uint32_t kMaxDump = 256u << 10;
constexpr uint32_t kHexChunk = 64;

// GUIDs of the tables this system leaves for the kernel, as 16 bytes in
// their in-memory (mixed-endian) order.
struct guid_bytes {
  uint8_t b[16];
};
constexpr guid_bytes kCpuState = {{0xaa, 0xe4, 0x79, 0xef, 0x3d, 0x3c, 0x89, 0x49, 0xb9, 0x02, 0x07, 0xa9, 0x43,
                                   0xe5, 0x50, 0xd2}};
constexpr guid_bytes kDisplayInfo = {{0x0a, 0xc2, 0x3f, 0xe0, 0xdc, 0x85, 0x6e, 0x40, 0xb9, 0x0e, 0x4a, 0xb5,
                                      0x02, 0x37, 0x1d, 0x95}};
constexpr guid_bytes kTpmLog = {{0xb0, 0x9c, 0x79, 0xb7, 0xa2, 0xec, 0x43, 0x49, 0x96, 0x67, 0x1f, 0xae, 0x07,
                                 0xb7, 0x47, 0xfa}};
constexpr guid_bytes kInitrd = {{0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f, 0xac, 0x74, 0xca, 0x55, 0x52,
                                 0x31, 0xcc, 0x68}};
constexpr guid_bytes kRandomSeed = {{0xbc, 0xe5, 0xe1, 0x1c, 0xeb, 0x7c, 0xf2, 0x42, 0x81, 0xe5, 0x8a, 0xad,
                                     0xf1, 0x80, 0xf5, 0x7b}};
constexpr guid_bytes kMemReserve = {{0xc6, 0xb0, 0x8e, 0x88, 0xde, 0x8e, 0xf5, 0x4f, 0xa8, 0xf0, 0x9a, 0xee,
                                     0x5c, 0xb9, 0x77, 0xc2}};
constexpr guid_bytes kBootMemmap = {{0x3f, 0x68, 0x0f, 0x80, 0x8b, 0xd0, 0x3a, 0x42, 0xa2, 0x93, 0x96, 0x5c,
                                     0x3c, 0x6f, 0xe2, 0xb4}};

const uint8_t* at(uint32_t address) { return reinterpret_cast<const uint8_t*>(address); }

uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
uint64_t le64(const uint8_t* p) { return uint64_t{le32(p)} | (uint64_t{le32(p + 4)} << 32); }

bool same_guid(const uint8_t* p, const guid_bytes& g) {
  for (int i = 0; i < 16; ++i) {
    if (p[i] != g.b[i]) return false;
  }
  return true;
}

uint32_t crc32_bytes(const uint8_t* p, uint32_t n) {
  const uint32_t* table = globals().crc_table;  // built by the self-check
  uint32_t crc = 0xffffffffu;
  for (uint32_t i = 0; i < n; ++i) crc = table[(crc ^ p[i]) & 0xff] ^ (crc >> 8);
  return ~crc;
}

void error(const char* what) { report_text("error", what); }

// The final memory map as the devicetree names it.
struct memory_map {
  // With no descriptors set, covers() refuses everything and to_physical() hands addresses back
  // unchanged. Once they are set, desc_size must not be 0, since the loops over the map step by
  // it.
  const uint8_t* descriptors = nullptr;
  uint32_t size = 0, desc_size = 0;

  // True when [address, address + len) lies inside one described region.
  bool covers(uint32_t address, uint32_t len) const {
    if (descriptors == nullptr) return false;
    for (uint32_t o = 0; o + desc_size <= size; o += desc_size) {
      const uint8_t* d = descriptors + o;
      // The start is at +8 and the page count at +24. With start 0x40000000 and 0x10 pages, 8
      // bytes at 0x4000fff8 are covered and 9 are not. The sum below is 64-bit, so a range near 4
      // GB cannot wrap. A range across two regions is refused even when they touch.
      uint64_t start = le64(d + 8), bytes = le64(d + 24) * kPage;
      if (address >= start && uint64_t{address} + len <= start + bytes) return true;
    }
    return false;
  }

  // A pointer the firmware may have converted to its virtual address: back
  // to the physical address through the runtime descriptors, else as it is.
  uint32_t to_physical(uint32_t address, bool* translated) const {
    *translated = false;
    for (uint32_t o = 0; descriptors && o + desc_size <= size; o += desc_size) {
      const uint8_t* d = descriptors + o;
      if ((le64(d + 32) & kMemoryRuntime) == 0) continue;
      uint64_t phys = le64(d + 8), virt = le64(d + 16), bytes = le64(d + 24) * kPage;
      if (virt == phys || virt == ~0ull) continue;
      // With virt 0xc0000000 and phys 0x7f000000, the address 0xc0000123 becomes 0x7f000123.
      // Subtracting after the first test avoids the sum virt + bytes, which could wrap.
      if (address >= virt && address - virt < bytes) {
        *translated = true;
        return static_cast<uint32_t>(phys + (address - virt));
      }
    }
    return address;
  }
};

// Writes 64 bytes a line, each line led by its offset: 130 bytes give lines at 0x00, 0x40 and
// 0x80, the last with two bytes. An n of 0 prints nothing.
void hex_dump(const char* key, const uint8_t* p, uint32_t n) {
  const char* digits = "0123456789abcdef";
  for (uint32_t o = 0; o < n; o += kHexChunk) {
    report_line line(key);
    line.hex(o).ch(' ');
    for (uint32_t i = o; i < n && i < o + kHexChunk; ++i) line.ch(digits[p[i] >> 4]).ch(digits[p[i] & 15]);
    line.done();
  }
}

// Appends to the caller's line and leaves done() to the caller. The bytes 00 01 02 up to 0f come
// out as 03020100-0504-0706-0809-0a0b0c0d0e0f.
report_line& guid_text(report_line& line, const uint8_t* g) {
  const char* digits = "0123456789abcdef";
  // Data1, Data2 and Data3 are little-endian; Data4 is a byte string.
  static constexpr uint8_t kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) line.ch('-');
    uint8_t b = g[kOrder[i]];
    line.ch(digits[b >> 4]).ch(digits[b & 15]);
  }
  return line;
}

// Widens a 4-byte or 8-byte value to 64 bits. A missing property fails without a message, another
// length prints its own error line, and both leave *out alone.
bool chosen_u64(const fdt_reader& fdt, int32_t chosen, const char* name, uint64_t* out) {
  uint32_t len = 0;
  const uint8_t* p = fdt.prop(chosen, name, &len);
  if (!p) return false;
  if (len == 8) {
    *out = be64(p);
  } else if (len == 4) {
    *out = be32(p);
  } else {
    report_line("error").text("length of ").text(name).ch(' ').dec(len).done();
    return false;
  }
  return true;
}

// Walks the node's property tokens directly in the structure block, because prop() looks a
// property up by name and cannot list them. It needs a real node handle, so the caller rules out a
// chosen of -1 first.
void report_chosen(const fdt_reader& fdt, int32_t chosen) {
  // The names in order, so a test can see which are there and in what order.
  report_line names("chosen.properties");
  uint32_t end = fdt.struct_off + fdt.struct_size;
  uint32_t o = chosen + 4;
  while (o < end && fdt.blob[o] != 0) ++o;
  // Here o stands on the name's NUL; this steps over it and on to a multiple of 4. A node at 0x100
  // named "chosen" has its NUL at 0x10a and its next token at 0x10c.
  o = (o + 4) & ~3u;
  bool first = true;
  while (o + 12 <= end) {
    uint32_t tok = be32(fdt.blob + o);
    if (tok == 4) {  // FDT_NOP
      o += 4;
      continue;
    }
    if (tok != 3) break;  // past the properties
    uint32_t len = be32(fdt.blob + o + 4), nameoff = be32(fdt.blob + o + 8);
    // The length is compared by subtraction, since o + 12 + len could wrap for a huge len; the
    // loop condition keeps end - o - 12 from going below zero. A bad entry ends the list, and the
    // names gathered so far are still printed.
    if (len > end - o - 12 || nameoff >= fdt.strings_size) break;
    if (!first) names.ch(' ');
    first = false;
    const char* n = reinterpret_cast<const char*>(fdt.blob + fdt.strings_off + nameoff);
    names.escaped(reinterpret_cast<const uint8_t*>(n), text_length_bounded(n, fdt.strings_size - nameoff));
    o = (o + 12 + len + 3) & ~3u;
  }
  names.done();

  // Kept as character arrays rather than pointers, so the table holds no addresses to relocate.
  // The longest name, 25 characters and its NUL, fits in 28.
  static constexpr char kNames[5][28] = {"orvek,uefi-system-table", "orvek,uefi-mmap-start",
                                         "orvek,uefi-mmap-size", "orvek,uefi-mmap-desc-size",
                                         "orvek,uefi-mmap-desc-ver"};
  for (const char* name : kNames) {
    uint32_t len = 0;
    const uint8_t* p = fdt.prop(chosen, name, &len);
    if (!p) continue;
    report_line line("chosen.", name + 6);  // without "orvek,"
    if (len == 8) {
      line.hex64(be64(p));
    } else if (len == 4) {
      line.hex(be32(p));
    } else {
      line.text("len:").dec(len);
    }
    line.done();
  }
}

// Needs a desc_size of at least 40, as the last field printed is the 8 bytes at +32. Anything a
// longer descriptor holds after that shows only in the CRC.
void report_memory_map(const memory_map& map) {
  uint32_t count = 0;
  for (uint32_t o = 0; o + map.desc_size <= map.size; o += map.desc_size, ++count) {
    const uint8_t* d = map.descriptors + o;
    report_line("mmap.desc")
        .dec(le32(d))
        .ch(' ')
        .hex64(le64(d + 8))
        .ch(' ')
        .hex64(le64(d + 16))
        .ch(' ')
        .hex64(le64(d + 24))
        .ch(' ')
        .hex64(le64(d + 32))
        .done();
  }
  report_dec("mmap.count", count);
  report_hex("mmap.crc", crc32_bytes(map.descriptors, map.size));
}

// Picks the layout by GUID; an unknown GUID adds nothing beyond its config line. Where a size in
// the record sets how much is read, the fixed part is checked first, then the size is loaded, then
// the full range is checked. An error ends this table alone, and the caller goes on to the next.
void report_table(const memory_map& map, const uint8_t* guid, uint32_t table) {
  if (same_guid(guid, kCpuState)) {
    if (!map.covers(table, 16)) return error("cpu-state outside the memory map");
    const uint8_t* p = at(table);
    report_line("cpu-state").hex(le32(p)).ch(' ').hex(le32(p + 4)).ch(' ').hex(le32(p + 8)).ch(' ')
        .hex(le32(p + 12)).done();
  } else if (same_guid(guid, kDisplayInfo)) {
    if (!map.covers(table, 64)) return error("display outside the memory map");
    hex_dump("display", at(table), 64);
  } else if (same_guid(guid, kTpmLog)) {
    if (!map.covers(table, 9)) return error("tpm-log outside the memory map");
    const uint8_t* p = at(table);
    uint32_t size = le32(p);
    report_hex("tpm-log.size", size);
    report_hex("tpm-log.final-preboot", le32(p + 4));
    report_dec("tpm-log.format", p[8]);
    // The size limit must be tested first: a size of 0xffffffff would make 9 + size wrap to 8,
    // which covers() could accept.
    if (size > kMaxDump || !map.covers(table, 9 + size)) return error("tpm-log data outside the memory map");
    report_hex("tpm-log.crc", crc32_bytes(p + 9, size));
    hex_dump("tpm-log.data", p + 9, size);
  } else if (same_guid(guid, kInitrd)) {
    if (!map.covers(table, 8)) return error("initrd outside the memory map");
    // This record holds an address and a length, not the data itself. The data is summed but not
    // dumped, so kMaxDump is not applied, and covers() takes any 32-bit size without wrapping.
    uint32_t base = le32(at(table)), size = le32(at(table) + 4);
    report_hex("initrd.base", base);
    report_hex("initrd.size", size);
    if (!map.covers(base, size)) return error("initrd data outside the memory map");
    report_hex("initrd.crc", crc32_bytes(at(base), size));
  } else if (same_guid(guid, kRandomSeed)) {
    if (!map.covers(table, 4)) return error("random-seed outside the memory map");
    uint32_t size = le32(at(table));
    report_hex("random-seed.size", size);
    if (size > kMaxDump || !map.covers(table, 4 + size)) return error("random-seed data outside the memory map");
    hex_dump("random-seed.data", at(table) + 4, size);
  } else if (same_guid(guid, kMemReserve)) {
    if (!map.covers(table, 16)) return error("memreserve outside the memory map");
    hex_dump("memreserve", at(table), 16);
  } else if (same_guid(guid, kBootMemmap)) {
    if (!map.covers(table, kSnapshotHeader)) return error("boot-memmap outside the memory map");
    const uint8_t* p = at(table);
    report_line("boot-memmap").hex(le32(p)).ch(' ').hex(le32(p + 4)).ch(' ').hex(le32(p + 8)).ch(' ')
        .hex(le32(p + 12)).ch(' ').hex(le32(p + 16)).done();
  }
}

// Uses the offsets of the 32-bit system table, where pointers take 4 bytes and the whole is 72
// bytes long. The vendor string and the configuration table go through to_physical() before they
// are checked, since the map is searched by physical address.
void report_system_table(const memory_map& map, uint32_t st) {
  if (!map.covers(st, 72)) return error("system table outside the memory map");
  const uint8_t* p = at(st);
  uint64_t sig = le64(p);
  report_hex64("st.signature", sig);
  report_text("st.signature-ok", sig == kSystemTableSignature ? "yes" : "no");
  report_hex("st.revision", le32(p + 8));
  report_hex("st.fw-revision", le32(p + 28));
  bool translated = false;
  uint32_t vendor = map.to_physical(le32(p + 24), &translated);
  if (map.covers(vendor, 2)) {
    report_line line("st.fw-vendor");
    // Each UTF-16 unit is checked before it is loaded, so a string without a terminator stops at
    // the region's edge or after 64 units.
    for (uint32_t i = 0; i < 64 && map.covers(vendor + 2 * i, 2); ++i) {
      uint16_t c = static_cast<uint16_t>(at(vendor)[2 * i] | (at(vendor)[2 * i + 1] << 8));
      if (c == 0) break;
      uint8_t ch = c < 0x80 ? static_cast<uint8_t>(c) : '?';
      line.escaped(&ch, 1);
    }
    line.done();
  }
  uint32_t count = le32(p + 64), raw = le32(p + 68);
  uint32_t tables = map.to_physical(raw, &translated);
  report_dec("st.config-count", count);
  report_line("st.config-table").hex(raw).ch(' ').hex(tables).text(translated ? " translated" : "").done();
  // An entry is 16 GUID bytes and a 4-byte pointer. The count limit comes first because count * 20
  // is a 32-bit product: 214748365 entries would wrap to 4 bytes.
  if (count > kMaxConfigTables || !map.covers(tables, count * 20)) {
    return error("configuration table outside the memory map");
  }
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* e = at(tables + 20 * i);
    uint32_t vraw = le32(e + 16);
    bool t = false;
    uint32_t vendor_table = map.to_physical(vraw, &t);
    report_line line("config");
    guid_text(line, e).ch(' ').hex(vraw).ch(' ').hex(vendor_table).done();
  }
  // A second pass, so that the full list of entries is in the report before any table it points to
  // is opened.
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* e = at(tables + 20 * i);
    bool t = false;
    report_table(map, e, map.to_physical(le32(e + 16), &t));
  }
}
}  // namespace

// Must run after crc32_of_self, whose table the checksums here use. Boot arguments are reported
// for any devicetree, the rest only when /chosen holds the system table property. The map is set
// up before the system table is reported, because that table's addresses are checked against it.
void report_fdt_and_uefi(const fdt_reader& fdt) {
  int32_t chosen = fdt.find_path("/chosen", 7);
  uint32_t len = 0;
  const uint8_t* bootargs = fdt.prop(chosen, "bootargs", &len);
  if (bootargs) {
    // One closing NUL is dropped; the len > 0 test keeps an empty property from being read before
    // its start.
    uint32_t n = len > 0 && bootargs[len - 1] == 0 ? len - 1 : len;
    report_line("chosen.bootargs").escaped(bootargs, n).done();
  }
  uint64_t st = 0;
  if (chosen < 0 || !fdt.prop(chosen, "orvek,uefi-system-table", &len)) return;
  report_text("road", "uefi");
  report_chosen(fdt, chosen);

  uint64_t start = 0, size = 0, desc_size = 0, desc_ver = 0;
  if (!chosen_u64(fdt, chosen, "orvek,uefi-system-table", &st) ||
      !chosen_u64(fdt, chosen, "orvek,uefi-mmap-start", &start) ||
      !chosen_u64(fdt, chosen, "orvek,uefi-mmap-size", &size) ||
      !chosen_u64(fdt, chosen, "orvek,uefi-mmap-desc-size", &desc_size) ||
      !chosen_u64(fdt, chosen, "orvek,uefi-mmap-desc-ver", &desc_ver)) {
    return error("chosen memory-map properties missing");
  }
  // The lower bound on start keeps hdr below from passing under address 0. At least 40 bytes per
  // descriptor keeps the fields read inside it and the loops moving forward, and the upper bounds
  // keep their 32-bit offsets from overflowing.
  if ((start >> 32) != 0 || start < kSnapshotHeader || size > kMaxMapBytes || desc_size < 40 ||
      desc_size > 256 || (st >> 32) != 0) {
    return error("chosen memory-map properties out of range");
  }
  memory_map map;
  map.descriptors = at(static_cast<uint32_t>(start));
  map.size = static_cast<uint32_t>(size);
  map.desc_size = static_cast<uint32_t>(desc_size);
  // The snapshot record in front of the descriptors: map_size, desc_size,
  // desc_ver, map_key, buff_size.
  const uint8_t* hdr = map.descriptors - kSnapshotHeader;
  report_line("mmap.header").hex(le32(hdr)).ch(' ').hex(le32(hdr + 4)).ch(' ').hex(le32(hdr + 8)).ch(' ')
      .hex(le32(hdr + 12)).ch(' ').hex(le32(hdr + 16)).done();
  report_memory_map(map);
  // A failure here only adds an error line; the system table must still pass its own covers()
  // checks.
  if (!map.covers(static_cast<uint32_t>(start), map.size)) error("memory map does not describe itself");
  report_system_table(map, static_cast<uint32_t>(st));
}
