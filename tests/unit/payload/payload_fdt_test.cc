// The demo payload's devicetree walker: the UART it reports on (paths,
// aliases, unit addresses, bus ranges), properties, reservations, and
// blobs it must refuse without reading past them.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "payload/fdt_reader.h"
#include "payload/stdout_uart.h"

// The report line sink; these tests print nothing.
void console_write(const char*, uint32_t) {}

namespace {

// The blob in 8-aligned storage, as a loader hands it over.
struct blob {
  std::vector<uint64_t> words;
  uint32_t size = 0;
  uint8_t* bytes() { return reinterpret_cast<uint8_t*>(words.data()); }
  uint32_t address() { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(words.data())); }
};

blob load(const std::string& name) {
  std::ifstream f(std::string(PAYLOAD_TREES) + "/" + name + ".dtb", std::ios::binary);
  std::vector<char> data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  blob b;
  b.words.resize(data.size() / 8 + 1);
  b.size = static_cast<uint32_t>(data.size());
  std::memcpy(b.bytes(), data.data(), data.size());
  return b;
}

void put_be32(uint8_t* p, uint32_t v) {
  p[0] = v >> 24;
  p[1] = v >> 16;
  p[2] = v >> 8;
  p[3] = v;
}

TEST(PayloadFdt, StdoutUartThroughPathsAliasesAndRanges) {
  struct row {
    const char* tree;
    bool found;
    uint32_t base;
  };
  const row rows[] = {
      {"bus", true, 0x10009000},       // alias with options, translated by the bus's ranges
      {"cells2", true, 0x09000000},    // a path, two address cells
      {"unmapped", false, 0},          // the bus has no ranges: not reachable from the CPU
      {"no_uart", false, 0},           // stdout is not a PL011 and there is no other
  };
  for (const row& r : rows) {
    blob b = load(r.tree);
    fdt_reader fdt;
    ASSERT_TRUE(fdt.open(b.address())) << r.tree;
    uint32_t base = 0;
    EXPECT_EQ(find_stdout_pl011(fdt, &base), r.found) << r.tree;
    if (r.found) EXPECT_EQ(base, r.base) << r.tree;
  }
}

TEST(PayloadFdt, PathsPropertiesAndReservations) {
  blob b = load("bus");
  fdt_reader fdt;
  ASSERT_TRUE(fdt.open(b.address()));
  EXPECT_GE(fdt.find_path("/soc/uart@9000", 14), 0);
  // Without a unit address the first node of that name matches.
  EXPECT_EQ(fdt.find_path("/soc/uart", 9), fdt.find_path("/soc/uart@8000", 14));
  EXPECT_LT(fdt.find_path("/soc/uart@7000", 14), 0);
  EXPECT_LT(fdt.find_path("soc", 3), 0);
  int32_t soc = fdt.find_path("/soc", 4);
  EXPECT_TRUE(fdt.has_string(soc, "compatible", "simple-bus"));
  EXPECT_FALSE(fdt.has_string(soc, "compatible", "simple"));
  EXPECT_EQ(fdt.reservations(), 2u);

  blob c = load("cells2");
  ASSERT_TRUE(fdt.open(c.address()));
  int32_t psci = fdt.find_path("/psci", 5);
  EXPECT_TRUE(fdt.has_string(psci, "compatible", "arm,psci-0.2"));
  EXPECT_TRUE(fdt.has_string(psci, "method", "smc"));
  uint32_t len = 0;
  const uint8_t* args = fdt.prop(fdt.find_path("/chosen", 7), "bootargs", &len);
  ASSERT_NE(args, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(args), len), std::string("a b", 4));
  EXPECT_EQ(fdt.reservations(), 0u);
}

TEST(PayloadFdt, RefusesBadBlobsAndStopsAtTheirEnd) {
  {
    blob b = load("cells2");
    b.bytes()[0] ^= 0xff;  // magic
    fdt_reader fdt;
    EXPECT_FALSE(fdt.open(b.address()));
  }
  {
    blob b = load("cells2");
    put_be32(b.bytes() + 8, b.size + 64);  // structure block past the end
    fdt_reader fdt;
    EXPECT_FALSE(fdt.open(b.address()));
  }
  {
    // A property whose length runs past the structure block: lookups
    // fail instead of reading on.
    blob b = load("cells2");
    fdt_reader fdt;
    ASSERT_TRUE(fdt.open(b.address()));
    uint32_t len = 0;
    const uint8_t* p = fdt.prop(fdt.find_path("/chosen", 7), "bootargs", &len);
    ASSERT_NE(p, nullptr);
    put_be32(const_cast<uint8_t*>(p) - 8, 0x7ffffff0);
    EXPECT_EQ(fdt.prop(fdt.find_path("/chosen", 7), "bootargs", &len), nullptr);
    // Nodes behind the damage are out of reach: the walk stops there.
    uint32_t base = 0;
    EXPECT_FALSE(find_stdout_pl011(fdt, &base));
  }
  fdt_reader fdt;
  EXPECT_FALSE(fdt.open(0));
  EXPECT_FALSE(fdt.open(2));
}

}  // namespace
