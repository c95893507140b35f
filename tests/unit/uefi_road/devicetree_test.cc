// The devicetree step end to end under the fake firmware: where the tree
// comes from, what the kernel's tree holds, the exit and the runtime map,
// and what every failure prints and gives back.
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "fake/cpu_regs.h"
#include "fake/firmware.h"
#include "fake/handover.h"
#include "fake_volume.h"
#include "hosted_fdt.h"
#include "support/tree_layout.h"
#include "uefi/cpu_state.h"
#include "uefi/devicetree.h"
#include "uefi/efi/guids.h"
#include "uefi/memory.h"
#include "uefi/secure_boot.h"
#include "uefi/stub.h"


namespace {

int full_checks = 0;

}  // namespace

// Linked with --wrap=fdt_check_full: counts the library's whole-tree checks.
extern "C" int __real_fdt_check_full(const void* fdt, size_t bufsize);
extern "C" int __wrap_fdt_check_full(const void* fdt, size_t bufsize) {
  ++full_checks;
  return __real_fdt_check_full(fdt, bufsize);
}

namespace {

constexpr uint32_t kKernel = 0x80208000;

struct Prop {
  std::string name;
  std::vector<uint8_t> value;
  bool operator==(const Prop&) const = default;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of Prop. The cast to int prints each byte as a number; a uint8_t streamed directly would come
// out as a character.
void PrintTo(const Prop& p, std::ostream* os) {
  *os << p.name << "=[";
  for (uint8_t b : p.value) *os << std::hex << int(b) << ' ';
  *os << "]";
}

using Props = std::map<std::string, std::vector<uint8_t>>;
// Makes comparisons independent of property order, which edits to a tree do not keep. A repeated
// name collapses to its last value here, so a test that cares about duplicates has to check the
// vector's size too.
Props as_map(const std::vector<Prop>& v) {
  Props m;
  for (const auto& p : v) m[p.name] = p.value;
  return m;
}

// Devicetree cells are big-endian whatever the host is: be32(0x9000000) gives the bytes 09 00 00
// 00.
std::vector<uint8_t> be32(uint32_t v) {
  return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}
std::vector<uint8_t> be64(uint64_t v) {
  auto hi = be32(uint32_t(v >> 32)), lo = be32(uint32_t(v));
  hi.insert(hi.end(), lo.begin(), lo.end());
  return hi;
}
// The terminating NUL counts in a devicetree string's length, so "/pl011" becomes 7 bytes.
std::vector<uint8_t> text(const std::string& s) {
  std::vector<uint8_t> v(s.begin(), s.end());
  v.push_back(0);
  return v;
}

// Returns copies, so the result stays valid after the tree is changed or freed. A path that does
// not exist and a node without properties both give an empty vector; the caller cannot tell them
// apart.
std::vector<Prop> props_of(const void* tree, const char* path) {
  std::vector<Prop> out;
  int node = fdt_path_offset(tree, path);
  if (node < 0) return out;
  int p;
  fdt_for_each_property_offset(p, tree, node) {
    const char* name;
    int len;
    const uint8_t* v = static_cast<const uint8_t*>(fdt_getprop_by_offset(tree, p, &name, &len));
    out.push_back({name, std::vector<uint8_t>(v, v + len)});
  }
  return out;
}

// A source tree like a board's: a reservation block, a node of its own and
// a "chosen" that may already hold some of our properties.
std::vector<uint8_t> board_tree(int reservations, const std::vector<Prop>& chosen, uint32_t room = 8192) {
  std::vector<uint8_t> t(room);
  // The header's total size is left at the full buffer, which is what gives the edits below their
  // room. Packing has to wait until the last of them is done.
  fdt_create_empty_tree(t.data(), t.size());
  // One-page reservations 1 MiB apart: with three, the last is at 0x80200000. They give
  // handed_tree something to miss when it expects a count of zero.
  for (int i = 0; i < reservations; ++i) fdt_add_mem_rsv(t.data(), 0x80000000u + i * 0x100000u, 0x1000);
  int root = 0;
  fdt_setprop(t.data(), root, "compatible", "board", 6);
  int soc = fdt_add_subnode(t.data(), root, "soc");
  fdt_setprop_u32(t.data(), soc, "reg", 0x9000000);
  if (!chosen.empty()) {
    // The new node goes in ahead of the existing subnodes, so soc's offset is stale from here on.
    // Setting properties on c does not move c itself, so its offset holds through the loop.
    int c = fdt_add_subnode(t.data(), root, "chosen");
    for (const auto& p : chosen) fdt_setprop(t.data(), c, p.name.c_str(), p.value.data(), p.value.size());
  }
  fdt_pack(t.data());
  // Makes the vector's length agree with the size in the header. The "truncated file" case depends
  // on this: dropping 8 bytes then leaves the header claiming more than is there.
  t.resize(fdt_totalsize(t.data()));
  return t;
}

// A packed tree whose root holds one property of `bytes` bytes.
std::vector<uint8_t> blob_tree(uint32_t bytes) {
  std::vector<uint8_t> t(bytes + 0x10000);
  fdt_create_empty_tree(t.data(), t.size());
  std::vector<uint8_t> big(bytes, 1);
  fdt_setprop(t.data(), 0, "blob", big.data(), big.size());
  fdt_pack(t.data());
  t.resize(fdt_totalsize(t.data()));
  return t;
}

// What the boot sequence has done before the devicetree step: the processor
// state is recorded (its table stays for the kernel); then a clean log.
void start_road(fake::Firmware& f) {
  // A failed ASSERT returns from this function only; the calling test carries on with the failure
  // recorded.
  ASSERT_EQ(record_cpu_state_and_check_lpae(), efi::EFI_SUCCESS);
  fake::cpu.cpsr = 0x200001d3;  // the exit state differs from the entry state
  f.clear_log();
  f.clear_conout();
}

// Each test gets its own firmware and disks. run() performs the step, and the helpers below it
// read the result out of the firmware's configuration tables, so they have a meaning only after a
// completed hand-over.
class DevicetreeTest : public ::testing::Test {
 protected:
  fake::Firmware fw;
  road::Disks disks{fw};
  efi::EFI_STATUS status = 0;

  // The opt_ flags are globals that outlive a test, so they are reset here. fake::use has to
  // precede start_road, whose CPU-state call takes no firmware argument.
  void SetUp() override {
    fake::use(fw);
    opt_novamap = 0;
    opt_disable_pci_dma = 0;
    start_road(fw);
  }
  void TearDown() override { opt_novamap = 0; }

  // The command line reaches the step by two ways, as a char string argument and as UTF-16 load
  // options held by the firmware, and a test may make them differ. status is written only if
  // hand_over_with_dtb returns; otherwise it keeps its initial 0.
  fake::Handover run(const std::string& cmdline, const std::u16string& load_options = u"") {
    fw.set_load_options(load_options);
    return fake::run_to_handover([&] {
      status = hand_over_with_dtb(fw.image_handle(), fw.loaded_image(), kKernel, cmdline.c_str());
    });
  }

  // Gives null when no snapshot is installed. our_chosen and runtime_descriptors dereference the
  // result unchecked, so assert h.entered before using them.
  memmap_snapshot* final_map() {
    return static_cast<memmap_snapshot*>(fw.config_table(efi::ORVEK_BOOT_MEMMAP_CONFIG_GUID));
  }

  // The expected values are read from the snapshot the exit left installed, so this has to be
  // called after run(), not before.
  std::vector<Prop> our_chosen(const std::string& cmdline) {
    std::vector<Prop> v;
    if (!cmdline.empty()) v.push_back({"bootargs", text(cmdline)});
    memmap_snapshot* m = final_map();
    // The property is 64 bits wide while the pointer has 32, so the upper cell is zero. The cast
    // compiles only where a pointer fits in 32 bits.
    v.push_back({"orvek,uefi-system-table", be64(reinterpret_cast<uint32_t>(fw.st()))});
    // The descriptors begin 24 bytes into the snapshot: one installed at 0x9000 would give 0x9018.
    v.push_back({"orvek,uefi-mmap-start", be64(reinterpret_cast<uint32_t>(m) + 24)});
    v.push_back({"orvek,uefi-mmap-size", be32(m->map_size)});
    v.push_back({"orvek,uefi-mmap-desc-size", be32(m->desc_size)});
    v.push_back({"orvek,uefi-mmap-desc-ver", be32(m->desc_ver)});
    return v;
  }

  // Only the runtime map may be set once boot services are gone.
  void expect_clean_exit() {
    EXPECT_TRUE(fw.boot_services_exited);
    EXPECT_FALSE(fw.memory_changed_before_exit);
    for (const auto& c : fw.calls())
      if (c.after_exit) EXPECT_EQ(c.name, "SetVirtualAddressMap");
    // The exit state is recorded after the exit, without a firmware call.
    const cpu_state_record* cpu = installed_cpu_state();
    // start_road changed cpsr after the entry state was recorded, so an exit field filled from the
    // entry value would fail here.
    EXPECT_EQ(cpu->exit_cpsr, fake::cpu.cpsr);
    EXPECT_EQ(cpu->exit_sctlr, fake::cpu.sctlr);
  }

  std::vector<efi::EFI_MEMORY_DESCRIPTOR*> runtime_descriptors() {
    std::vector<efi::EFI_MEMORY_DESCRIPTOR*> v;
    memmap_snapshot* m = final_map();
    auto* base = reinterpret_cast<uint8_t*>(m) + 24;
    // Steps by the map's own desc_size, not by sizeof, because UEFI lets the firmware use a stride
    // larger than the struct.
    for (uint32_t o = 0; o < m->map_size; o += m->desc_size) {
      auto* d = reinterpret_cast<efi::EFI_MEMORY_DESCRIPTOR*>(base + o);
      if (d->Attribute & efi::EFI_MEMORY_RUNTIME) v.push_back(d);
    }
    return v;
  }
};

// The tree handed over: valid, packed, without reservations, with its size.
const void* handed_tree(const fake::Handover& h) {
  // The checks are EXPECTs, so a bad tree is reported and its address still returned. The address
  // means something only after a hand-over, hence the ASSERT_TRUE(h.entered) in the callers.
  const void* tree = reinterpret_cast<const void*>(h.dtb_address);
  EXPECT_EQ(fdt_check_header(tree), 0);
  EXPECT_EQ(h.dtb_size, fdt_totalsize(tree));
  EXPECT_LT(h.dtb_size, 0x10000u);  // packed, not the 2 MiB buffer
  EXPECT_EQ(fdt_num_mem_rsv(tree), 0);
  return tree;
}

TEST_F(DevicetreeTest, GeneratedTreeWhenThereIsNoSource) {
  const std::string cmdline = "console=ttyAMA0 root=/dev/vda";
  fake::Handover h = run(cmdline);
  ASSERT_TRUE(h.entered) << road::console(fw);
  EXPECT_EQ(h.kernel_destination, kKernel);
  const void* tree = handed_tree(h);
  EXPECT_EQ(as_map(props_of(tree, "/")), as_map({{"#address-cells", be32(2)}, {"#size-cells", be32(2)}}));
  EXPECT_EQ(as_map(props_of(tree, "/chosen")), as_map(our_chosen(cmdline)));
  // as_map would hide a name written twice, so the count is checked as well: bootargs and the five
  // orvek properties.
  EXPECT_EQ(props_of(tree, "/chosen").size(), 6u);
  EXPECT_EQ(road::console(fw), "EFI stub: Generating empty DTB\nEFI stub: Exiting boot services...\n");
  expect_clean_exit();
}

TEST_F(DevicetreeTest, EmptyCommandLineWritesNoBootargs) {
  fake::Handover h = run("");
  ASSERT_TRUE(h.entered);
  const auto chosen = props_of(handed_tree(h), "/chosen");
  EXPECT_EQ(chosen.size(), 5u);
  EXPECT_EQ(as_map(chosen), as_map(our_chosen("")));
}

TEST_F(DevicetreeTest, FirmwareTreeKeepsItsNodesAndLosesItsReservations) {
  // This mmap-start has 4 bytes where the step writes 8, so overwriting the value in place would
  // not do.
  auto source = board_tree(3, {{"bootargs", text("from firmware")},
                               {"stdout-path", text("/pl011")},
                               {"orvek,uefi-mmap-start", be32(7)}});  // of another length
  // The table receives an address without a length, so source must stay alive and keep its size
  // until the run is over.
  fw.add_config_table(efi::EFI_DTB_TABLE_GUID, source.data());
  fake::Handover h = run("");
  ASSERT_TRUE(h.entered) << road::console(fw);
  const void* tree = handed_tree(h);
  EXPECT_EQ(props_of(tree, "/soc"), (std::vector<Prop>{{"reg", be32(0x9000000)}}));
  EXPECT_EQ(as_map(props_of(tree, "/"))["compatible"], text("board"));
  // The firmware's own properties stay; ours replace or join them.
  Props expect = as_map(our_chosen(""));
  expect["bootargs"] = text("from firmware");
  expect["stdout-path"] = text("/pl011");
  EXPECT_EQ(as_map(props_of(tree, "/chosen")), expect);
  EXPECT_EQ(road::console(fw), "EFI stub: Using DTB from configuration table\nEFI stub: Exiting boot services...\n");
  // Building the same tree again gives the expected bytes, so a write into the firmware's copy
  // would show as a difference.
  EXPECT_EQ(source, board_tree(3, {{"bootargs", text("from firmware")},
                                   {"stdout-path", text("/pl011")},
                                   {"orvek,uefi-mmap-start", be32(7)}}));  // read only
  expect_clean_exit();
}

TEST_F(DevicetreeTest, InvalidFirmwareTreeIsIgnored) {
  std::vector<uint8_t> junk(256, 0x5a);
  fw.add_config_table(efi::EFI_DTB_TABLE_GUID, junk.data());
  uint32_t size = 1234;
  EXPECT_EQ(find_firmware_dtb(&size), nullptr);
  EXPECT_EQ(size, 1234u);
  // Drops whatever the direct call printed, so the text compared below comes from the run alone.
  fw.clear_conout();
  fake::Handover h = run("quiet");
  ASSERT_TRUE(h.entered);
  EXPECT_EQ(road::console(fw),
            "EFI stub: ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\n"
            "EFI stub: Generating empty DTB\nEFI stub: Exiting boot services...\n");
  EXPECT_EQ(props_of(handed_tree(h), "/").size(), 2u);
}

// A copy of a tree at an address that is 4 but not 8 aligned.
class Aligned4 {
 public:
  explicit Aligned4(const std::vector<uint8_t>& tree) : words_(tree.size() / 8 + 2) {
    memcpy(data(), tree.data(), tree.size());
  }
  void* data() { return reinterpret_cast<uint8_t*>(words_.data()) + 4; }

 private:
  std::vector<uint64_t> words_;
};

TEST_F(DevicetreeTest, FirmwareTreeOnFourBytesIsUsed) {
  auto source = board_tree(2, {{"stdout-path", text("/pl011")}});
  Aligned4 table(source);
  fw.add_config_table(efi::EFI_DTB_TABLE_GUID, table.data());
  fake::Handover h = run("");
  ASSERT_TRUE(h.entered) << road::console(fw);
  const void* tree = handed_tree(h);
  EXPECT_EQ(props_of(tree, "/soc"), (std::vector<Prop>{{"reg", be32(0x9000000)}}));
  EXPECT_EQ(as_map(props_of(tree, "/chosen"))["stdout-path"], text("/pl011"));
  EXPECT_EQ(road::console(fw), "EFI stub: Using DTB from configuration table\nEFI stub: Exiting boot services...\n");
  expect_clean_exit();
}

TEST(Devicetree, MalformedFirmwareTreeIsIgnored) {
  // Headers that pass, blocks that do not: each is refused before the
  // library moves or walks it, and a tree is generated instead.
  using tree_layout::Layout;
  for (bool four : {false, true}) {
    for (Layout l : tree_layout::kMalformed) {
      fake::Firmware f;
      fake::use(f);
      road::Disks d(f);
      start_road(f);
      Aligned4 at4(tree_layout::relayout(board_tree(2, {}), l));
      std::vector<uint8_t> at8 = tree_layout::relayout(board_tree(2, {}), l);
      f.add_config_table(efi::EFI_DTB_TABLE_GUID, four ? at4.data() : at8.data());
      uint32_t size = 1234;
      EXPECT_EQ(find_firmware_dtb(&size), nullptr) << tree_layout::name(l);
      EXPECT_EQ(size, 1234u);
      f.clear_conout();
      efi::EFI_STATUS status = 0;
      fake::Handover h = fake::run_to_handover(
          [&] { status = hand_over_with_dtb(f.image_handle(), f.loaded_image(), kKernel, ""); });
      ASSERT_TRUE(h.entered) << tree_layout::name(l);
      EXPECT_EQ(road::console(f),
                "EFI stub: ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\n"
                "EFI stub: Generating empty DTB\nEFI stub: Exiting boot services...\n")
          << tree_layout::name(l);
      EXPECT_EQ(props_of(handed_tree(h), "/").size(), 2u);
    }
  }
  // The same rearranging with aligned blocks is a usable firmware tree.
  fake::Firmware f;
  fake::use(f);
  auto moved = tree_layout::relayout(board_tree(2, {}), Layout::kMoved);
  f.add_config_table(efi::EFI_DTB_TABLE_GUID, moved.data());
  uint32_t size = 0;
  EXPECT_EQ(find_firmware_dtb(&size), moved.data());
  EXPECT_EQ(size, moved.size());
}

TEST_F(DevicetreeTest, DtbFileIsUsedWhileSecureBootIsOff) {
  auto file = board_tree(2, {{"orvek,uefi-mmap-size", be64(1)}, {"vendor,boot-loader-note", be32(5)}});
  disks.image_volume.add(u"board.dtb", file);
  auto firmware = board_tree(0, {});
  fw.add_config_table(efi::EFI_DTB_TABLE_GUID, firmware.data());
  fake::Handover h = run("dtb=/board.dtb", u"dtb=/board.dtb");
  ASSERT_TRUE(h.entered) << road::console(fw);
  const void* tree = handed_tree(h);
  // The wrong-length placeholder is replaced by one the exit could fill.
  Props expect = as_map(our_chosen("dtb=/board.dtb"));
  expect["vendor,boot-loader-note"] = be32(5);
  EXPECT_EQ(as_map(props_of(tree, "/chosen")), expect);
  EXPECT_EQ(props_of(tree, "/soc").size(), 1u);
  EXPECT_EQ(road::console(fw), "EFI stub: Using DTB from command line\nEFI stub: Exiting boot services...\n");
  expect_clean_exit();
}

// Lowest-first firmware with RAM at 0 puts the file at page 0: still the
// tree from the command line, not "none" (which would take the firmware's).
TEST_F(DevicetreeTest, DtbFileAtPageZeroIsStillUsed) {
  road::PageZeroFirst page0(fw);
  ASSERT_TRUE(page0.mapped) << "cannot map page 0 here";
  disks.image_volume.add(u"board.dtb", board_tree(0, {{"vendor,boot-loader-note", be32(5)}}));
  auto firmware = board_tree(0, {});
  fw.add_config_table(efi::EFI_DTB_TABLE_GUID, firmware.data());
  fake::Handover h = run("dtb=/board.dtb", u"dtb=/board.dtb");
  ASSERT_TRUE(h.entered) << road::console(fw);
  const fake::Call* file_pages = fw.calls_of("AllocatePages").at(0);
  ASSERT_TRUE(file_pages->args[0] == efi::AllocateAddress && file_pages->args[4] == 0 &&
              file_pages->result == efi::EFI_SUCCESS)
      << "the file did not land at page 0";
  EXPECT_EQ(as_map(props_of(handed_tree(h), "/chosen"))["vendor,boot-loader-note"], be32(5));
  EXPECT_EQ(road::console(fw), "EFI stub: Using DTB from command line\nEFI stub: Exiting boot services...\n");
}

TEST(Devicetree, DtbIsIgnoredUnlessSecureBootIsPlainlyOff) {
  struct Case {
    const char* what;
    // Raw contents of the SecureBoot variable. A single 1 means enabled; two bytes are not a valid
    // value, and the resulting "undetermined" blocks the file just as "enabled" does.
    std::vector<uint8_t> secure_boot;
    bool unreadable;
    // The load options name the file in all cases and only this string varies. "no dtb option"
    // thus shows that the message depends on this string, and "inside a word" that "dtb=" anywhere
    // in it is enough: "xdtb=1" contains it.
    std::string cmdline;
    std::string console;
  } cases[] = {
      {"enabled", {1}, false, "dtb=/board.dtb",
       "EFI stub: UEFI Secure Boot is enabled.\nEFI stub: ERROR: Ignoring DTB from command line.\n"},
      {"inside a word", {1}, false, "console=xdtb=1",
       "EFI stub: UEFI Secure Boot is enabled.\nEFI stub: ERROR: Ignoring DTB from command line.\n"},
      {"no dtb option", {1}, false, "quiet", "EFI stub: UEFI Secure Boot is enabled.\n"},
      {"undetermined", {1, 1}, false, "dtb=/board.dtb",
       "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\n"
       "EFI stub: ERROR: Ignoring DTB from command line.\n"},
  };
  for (const auto& c : cases) {
    fake::Firmware f;
    fake::use(f);
    road::Disks d(f);
    start_road(f);
    d.image_volume.add(u"board.dtb", board_tree(0, {}));
    f.set_variable(u"SecureBoot", efi::EFI_GLOBAL_VARIABLE, 6, c.secure_boot);
    f.set_variable(u"SetupMode", efi::EFI_GLOBAL_VARIABLE, 6, {0});
    // The file is on the volume and this tree is in the table, so both sources are on offer and
    // the Secure Boot state decides between them.
    auto firmware = board_tree(1, {});
    f.add_config_table(efi::EFI_DTB_TABLE_GUID, firmware.data());
    f.set_load_options(u"dtb=/board.dtb");
    efi::EFI_STATUS status = 0;
    fake::Handover h = fake::run_to_handover(
        [&] { status = hand_over_with_dtb(f.image_handle(), f.loaded_image(), kKernel, c.cmdline.c_str()); });
    ASSERT_TRUE(h.entered) << c.what << status;
    EXPECT_EQ(road::console(f), c.console + "EFI stub: Using DTB from configuration table\n"
                                            "EFI stub: Exiting boot services...\n")
        << c.what;
    // The file is not even looked up, as opposed to being read and then discarded.
    EXPECT_EQ(f.count("OpenVolume") + f.count("LocateProtocol"), 0) << c.what;
  }
}

// Every failure: its messages in order, EFI_LOAD_ERROR (or the status it
// names), and nothing held but what the exit leaves installed.
TEST(Devicetree, FailuresPrintReleaseAndReturn) {
  const std::string kEnd = "EFI stub: ERROR: Failed to update FDT and exit boot services\n";
  const std::string kStart = "EFI stub: Using DTB from command line\nEFI stub: Exiting boot services...\n";
  const std::string kBuild = "EFI stub: ERROR: Unable to construct new device tree.\n";
  const std::string kInvalid = "EFI stub: ERROR: Device Tree header not valid!\n";
  // The file's blocks laid out again, its header still valid.
  auto malformed = [](tree_layout::Layout l) {
    return [l](fake::Firmware&, road::Disks& d) {
      auto& b = d.image_volume.files[u"board.dtb"].bytes;
      b = tree_layout::relayout(b, l);
    };
  };
  struct Case {
    const char* what;
    std::function<void(fake::Firmware&, road::Disks&)> setup;
    efi::EFI_STATUS status;
    std::string console;
  } cases[] = {
      {"memory map probe",
       [](fake::Firmware& f, road::Disks&) { f.fail_nth("GetMemoryMap", 1, efi::EFI_DEVICE_ERROR); },
       efi::EFI_LOAD_ERROR, "EFI stub: ERROR: Unable to retrieve UEFI memory map.\n" + kEnd},
      {"runtime map pool",
       [](fake::Firmware& f, road::Disks&) { f.fail_nth("AllocatePool", 1, efi::EFI_OUT_OF_RESOURCES); },
       efi::EFI_OUT_OF_RESOURCES, "EFI stub: ERROR: Unable to retrieve UEFI memory map.\n" + kEnd},
      {"missing file", [](fake::Firmware&, road::Disks& d) { d.image_volume.files.clear(); }, efi::EFI_LOAD_ERROR,
       "EFI stub: ERROR: Failed to open file: board.dtb\nEFI stub: ERROR: Failed to load device tree!\n" + kEnd},
      {"truncated file",
       [](fake::Firmware&, road::Disks& d) {
         auto& b = d.image_volume.files[u"board.dtb"].bytes;
         b.resize(b.size() - 8);
       },
       efi::EFI_LOAD_ERROR, kStart + "EFI stub: ERROR: Truncated device tree! foo!\n" + kBuild + kEnd},
      {"invalid file",
       [](fake::Firmware&, road::Disks& d) { d.image_volume.files[u"board.dtb"].bytes.assign(300, 0x11); },
       efi::EFI_LOAD_ERROR, kStart + "EFI stub: ERROR: Device Tree header not valid!\n" + kBuild + kEnd},
      // Files that hold less than the header the library reads: the version-2
      // header of 32 bytes that says so itself, and the first 36 bytes of a
      // version-17 one that claims more.
      {"version-2 header alone",
       [](fake::Firmware&, road::Disks& d) {
         auto& b = d.image_volume.files[u"board.dtb"].bytes;
         b.clear();
         for (uint32_t w : {0xd00dfeedu, 32u, 32u, 32u, 32u, 2u, 2u, 0u}) {
           auto word = be32(w);
           b.insert(b.end(), word.begin(), word.end());
         }
       },
       efi::EFI_LOAD_ERROR, kStart + kInvalid + kBuild + kEnd},
      {"header cut off", [](fake::Firmware&, road::Disks& d) { d.image_volume.files[u"board.dtb"].bytes.resize(36); },
       efi::EFI_LOAD_ERROR, kStart + kInvalid + kBuild + kEnd},
      {"reservations without their terminating entry", malformed(tree_layout::Layout::kRsvUnterminated),
       efi::EFI_LOAD_ERROR, kStart + kInvalid + kBuild + kEnd},
      {"reservations at an odd offset", malformed(tree_layout::Layout::kRsvOdd), efi::EFI_LOAD_ERROR,
       kStart + kInvalid + kBuild + kEnd},
      {"reservations 4 but not 8 aligned", malformed(tree_layout::Layout::kRsvOffEight), efi::EFI_LOAD_ERROR,
       kStart + kInvalid + kBuild + kEnd},
      {"structure block not 4 aligned", malformed(tree_layout::Layout::kStructOffFour), efi::EFI_LOAD_ERROR,
       kStart + kInvalid + kBuild + kEnd},
      {"too large for the buffer",
       [](fake::Firmware&, road::Disks& d) { d.image_volume.files[u"board.dtb"].bytes = blob_tree(0x200000); },
       efi::EFI_LOAD_ERROR, kStart + kBuild + kEnd},
      {"no room left for our properties",
       [](fake::Firmware&, road::Disks& d) {
         // Fits the 2 MiB buffer as it is, with too little room to add "chosen".
         d.image_volume.files[u"board.dtb"].bytes = blob_tree(0x200000 - 0x100);
       },
       efi::EFI_LOAD_ERROR, kStart + kBuild + kEnd},
      {"new tree pages",
       [](fake::Firmware& f, road::Disks&) {
         f.fail_when("AllocatePages", [](const fake::Call& c) { return c.args[2] == 512; }, efi::EFI_OUT_OF_RESOURCES);
       },
       efi::EFI_LOAD_ERROR, kStart + "EFI stub: ERROR: Unable to allocate memory for new device tree.\n" + kEnd},
      {"exit refused twice", [](fake::Firmware& f, road::Disks&) { f.stale_exits = 2; }, efi::EFI_LOAD_ERROR,
       kStart + "EFI stub: ERROR: Exit boot services failed.\n" + kEnd},
  };
  for (const auto& c : cases) {
    fake::Firmware f;
    fake::use(f);
    road::Disks d(f);
    start_road(f);
    opt_novamap = 0;
    d.image_volume.add(u"board.dtb", board_tree(2, {}));
    c.setup(f, d);
    f.set_load_options(u"dtb=/board.dtb");
    efi::EFI_STATUS status = 0;
    fake::Handover h = fake::run_to_handover(
        [&] { status = hand_over_with_dtb(f.image_handle(), f.loaded_image(), kKernel, "dtb=/board.dtb"); });
    EXPECT_FALSE(h.entered) << c.what;
    EXPECT_EQ(status, c.status) << c.what;
    EXPECT_EQ(road::console(f), c.console) << c.what;
    EXPECT_TRUE(f.page_allocations().empty()) << c.what;
    // Only a snapshot left installed by a failed exit may remain.
    void* snapshot = f.config_table(efi::ORVEK_BOOT_MEMMAP_CONFIG_GUID);
    for (const auto& b : f.pool_blocks())
      EXPECT_TRUE(b.address == snapshot || b.address == installed_cpu_state()) << c.what;
    EXPECT_EQ(f.bad_frees, 0u) << c.what;
    EXPECT_EQ(d.open_handles(), 0) << c.what;
  }
}

// The whole-tree check is the costly one: each source goes through it once.
TEST_F(DevicetreeTest, FirmwareTreeIsCheckedWholeOnce) {
  auto firmware = board_tree(2, {});
  fw.add_config_table(efi::EFI_DTB_TABLE_GUID, firmware.data());
  full_checks = 0;
  ASSERT_TRUE(run("").entered) << road::console(fw);
  EXPECT_EQ(full_checks, 1);
}

TEST_F(DevicetreeTest, DtbFileIsCheckedWholeOnce) {
  disks.image_volume.add(u"board.dtb", board_tree(2, {}));
  full_checks = 0;
  ASSERT_TRUE(run("dtb=/board.dtb", u"dtb=/board.dtb").entered) << road::console(fw);
  EXPECT_EQ(full_checks, 1);
}

TEST_F(DevicetreeTest, StaleKeyOnceStillBoots) {
  // The first ExitBootServices is refused, so the map is read again. The tree must describe that
  // second reading, which the comparison with the installed snapshot checks.
  fw.stale_exits = 1;
  fake::Handover h = run("quiet");
  ASSERT_TRUE(h.entered);
  EXPECT_EQ(fw.count("ExitBootServices"), 2);
  EXPECT_EQ(as_map(props_of(handed_tree(h), "/chosen")), as_map(our_chosen("quiet")));
  expect_clean_exit();
}

TEST_F(DevicetreeTest, RuntimeServicesGetTheirVirtualMapAfterTheExit) {
  fake::Handover h = run("");
  ASSERT_TRUE(h.entered);
  ASSERT_TRUE(fw.virtual_map_set);
  EXPECT_FALSE(fw.virtual_map_before_exit);
  auto runtime = runtime_descriptors();
  ASSERT_EQ(runtime.size(), 3u);
  ASSERT_EQ(fw.virtual_map.size(), 3u * 48);
  EXPECT_EQ(fw.virtual_map_desc_size, 48u);
  for (size_t i = 0; i < runtime.size(); ++i) {
    EXPECT_GE(runtime[i]->VirtualStart, 0x20000000u);
    // A region keeps its offset within 64 KiB: one at physical 0x8f401000 must get a virtual
    // address ending in 1000.
    EXPECT_EQ(runtime[i]->VirtualStart % 0x10000, runtime[i]->PhysicalStart % 0x10000);
    // The kernel's map and the firmware's copy agree.
    EXPECT_EQ(memcmp(&fw.virtual_map[i * 48], runtime[i], 48), 0) << i;
  }
}

TEST_F(DevicetreeTest, FailedVirtualMapIsSilentAndMarksRuntimeRegions) {
  fw.fail("SetVirtualAddressMap", efi::EFI_UNSUPPORTED);
  fake::Handover h = run("");
  ASSERT_TRUE(h.entered);
  // Virtual addresses are assigned while the final map is recorded, before the call that fails
  // here. All ones must replace them, so that the kernel does not take them for working mappings.
  for (auto* d : runtime_descriptors()) EXPECT_EQ(d->VirtualStart, ~0ull);
  EXPECT_EQ(road::console(fw), "EFI stub: Generating empty DTB\nEFI stub: Exiting boot services...\n");
  expect_clean_exit();
}

TEST_F(DevicetreeTest, NoVirtualMapWanted) {
  opt_novamap = 1;
  fake::Handover h = run("efi=novamap");
  ASSERT_TRUE(h.entered);
  EXPECT_EQ(fw.count("SetVirtualAddressMap"), 0);
  EXPECT_EQ(fw.count("AllocatePool"), 1);  // the snapshot alone
  // Without a virtual map each runtime region reports its physical address as its virtual one, not
  // the all-ones mark of a failed call.
  for (auto* d : runtime_descriptors()) EXPECT_EQ(d->VirtualStart, d->PhysicalStart);
  expect_clean_exit();
}

}  // namespace
