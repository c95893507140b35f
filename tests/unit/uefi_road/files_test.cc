// The file loader against fake volumes: how names are found in the load
// options, which volume serves them, how files are joined, and that every
// failure leaves no handle open and no page held.
#include <gtest/gtest.h>
#include <string.h>

#include "fake/firmware.h"
#include "fake_volume.h"
#include "uefi/stub.h"

namespace {

using road::bytes_of;
using road::pattern;

// The starting address and size are marks: a test that still finds them knows that the loader
// wrote no output.
struct Result {
  efi::EFI_STATUS status;
  uint32_t address = 0xdead;
  uint32_t size = 0xbeef;
};

class FilesTest : public ::testing::Test {
 protected:
  // Must stay ahead of disks, which takes a reference to it when built and is destroyed first.
  fake::Firmware fw;
  road::Disks disks{fw};

  // The protocol functions find their firmware through fake::current(), so this has to run before
  // a load.
  void SetUp() override { fake::use(fw); }

  Result load(const std::u16string& options, const char16_t* option = u"dtb=", uint32_t soft = 0xffffffff,
              uint32_t hard = 0xffffffff) {
    fw.set_load_options(options);
    Result r;
    // The loader takes the option's length in bytes without the NUL: u"dtb=" gives 8 and
    // u"initrd=" gives 14.
    const uint32_t bytes = std::char_traits<char16_t>::length(option) * 2;
    r.status = load_files_from_option(fw.loaded_image(), option, bytes, soft, hard, &r.address, &r.size);
    return r;
  }

  std::vector<uint8_t> loaded(const Result& r) {
    // The address is used directly as a pointer, so the pages must not have been freed yet.
    const uint8_t* p = reinterpret_cast<const uint8_t*>(r.address);
    return std::vector<uint8_t>(p, p + r.size);
  }

  // Counts pages, not allocations, so one buffer of two pages gives 2.
  uint64_t pages_held() {
    uint64_t n = 0;
    for (const auto& a : fw.page_allocations()) n += a.pages;
    return n;
  }
};

TEST_F(FilesTest, NoNamedFileGivesNotReadyAndTouchesNoVolume) {
  for (const char16_t* options : {u"", u"root=/dev/vda quiet", u"quiet dtb="}) {
    // The counts checked below start from zero for each options text.
    fw.clear_log();
    // "dtb=" as the very last units, without the NUL: nothing follows it.
    if (std::u16string(options) == u"quiet dtb=")
      fw.set_load_options(options, false);
    else
      fw.set_load_options(options);
    Result r;
    r.status = load_files_from_option(fw.loaded_image(), u"dtb=", 8, ~0u, ~0u, &r.address, &r.size);
    EXPECT_EQ(r.status, efi::EFI_NOT_READY) << road::utf8(options);
    // Having no file is reported with zeroed outputs, unlike the failures further down, which
    // leave them as they were.
    EXPECT_EQ(r.address, 0u);
    EXPECT_EQ(r.size, 0u);
    EXPECT_EQ(fw.count("OpenVolume"), 0);
    EXPECT_EQ(fw.count("HandleProtocol"), 0);
    EXPECT_EQ(fw.count("AllocatePages"), 0);
  }
}

// Either output being null is enough for refusal, and it comes before a volume is opened.
TEST_F(FilesTest, NullOutputsAreRefused) {
  fw.set_load_options(u"dtb=a");
  uint32_t x = 0;
  EXPECT_EQ(load_files_from_option(fw.loaded_image(), u"dtb=", 8, ~0u, ~0u, nullptr, &x), efi::EFI_INVALID_PARAMETER);
  EXPECT_EQ(load_files_from_option(fw.loaded_image(), u"dtb=", 8, ~0u, ~0u, &x, nullptr), efi::EFI_INVALID_PARAMETER);
  EXPECT_EQ(fw.count("OpenVolume"), 0);
}

// What reaches Open for a given options text; every name is a plain path, so
// the image's own volume serves it.
TEST_F(FilesTest, NamesAsTheyReachTheFirmware) {
  const std::u16string a255(255, u'a');
  // 300 units in all. The name is cut after 255, and the search goes on in what was cut off, where
  // it meets another "dtb=" and takes "tail" with the 35 letters as a second name.
  const std::u16string b300 = std::u16string(255, u'b') + u"xxdtb=tail" + std::u16string(35, u'c');
  // The cases show that a space or a newline ends a name, while a carriage return and quotes stay
  // part of it, and that forward slashes reach Open as backslashes.
  struct Case {
    std::u16string options;
    std::vector<std::u16string> opened;
  } cases[] = {
      {u"console=ttyS0 dtb=board.dtb quiet", {u"board.dtb"}},
      {u"xdtb=inside.dtb", {u"inside.dtb"}},                      // found inside a word
      {u"dtb=//\\dir/sub/x.dtb", {u"dir\\sub\\x.dtb"}},            // leading separators skipped
      {u"dtb=one dtb=two", {u"one", u"two"}},
      {u"dtb=" + a255 + u" q", {a255}},
      {u"dtb=" + b300, {std::u16string(255, u'b'), u"tail" + std::u16string(35, u'c')}},
      {u"dtb=crlf\r\nquiet", {u"crlf\r"}},
      {u"quiet -- dtb=after", {u"after"}},
      {u"dtb=\"quoted\"", {u"\"quoted\""}},
      {u"dtb=", {u""}},  // followed by the NUL: the empty name is opened
  };
  for (const auto& c : cases) {
    // Both are emptied for each case, so a name left from an earlier one can neither satisfy Open
    // nor show up in the list.
    disks.image_volume.opened.clear();
    disks.image_volume.files.clear();
    for (const auto& n : c.opened) disks.image_volume.add(n, bytes_of("x"));
    Result r = load(c.options);
    EXPECT_EQ(r.status, efi::EFI_SUCCESS) << road::utf8(c.options);
    EXPECT_EQ(disks.image_volume.opened, c.opened) << road::utf8(c.options);
    // Each file holds one byte, so the total size equals the number of names opened.
    EXPECT_EQ(r.size, c.opened.size());
    free_pages_of(r.size, r.address);
  }
  EXPECT_EQ(disks.open_handles(), 0);
}

TEST_F(FilesTest, FilesAreJoinedInOrderAndTheBufferGrowsByPages) {
  // The 100 bytes fit in one page of 4096. Together with the next 5000 they make 5100, which needs
  // two pages and so a new buffer.
  const auto first = pattern(100, 1), second = pattern(5000, 2);
  disks.image_volume.add(u"a", first);
  disks.image_volume.add(u"b", second);
  disks.image_volume.read_chunk = 1500;  // short reads are continued
  Result r = load(u"dtb=a dtb=b");
  ASSERT_EQ(r.status, efi::EFI_SUCCESS);
  ASSERT_EQ(r.size, 5100u);
  auto expect = first;
  // The expected bytes are the two patterns end to end, with no padding to a page or other
  // boundary between them.
  expect.insert(expect.end(), second.begin(), second.end());
  EXPECT_EQ(loaded(r), expect);

  auto allocs = fw.calls_of("AllocatePages");
  ASSERT_EQ(allocs.size(), 2u);
  EXPECT_EQ(allocs[0]->args[2], 1u);  // pages
  EXPECT_EQ(allocs[1]->args[2], 2u);
  EXPECT_EQ(fw.count("FreePages"), 1);  // the one-page buffer, after the copy
  EXPECT_EQ(pages_held(), 2u);
  EXPECT_EQ(disks.open_handles(), 0);
}

TEST_F(FilesTest, BufferAtPageZeroIsCopiedAndGivenBack) {
  road::PageZeroFirst page0(fw);
  ASSERT_TRUE(page0.mapped) << "cannot map page 0 here";
  const auto first = pattern(100, 1), second = pattern(5000, 2);
  disks.image_volume.add(u"a", first);
  disks.image_volume.add(u"b", second);
  Result r = load(u"dtb=a dtb=b");
  ASSERT_EQ(r.status, efi::EFI_SUCCESS);
  ASSERT_NE(r.address, 0u);
  auto expect = first;
  expect.insert(expect.end(), second.begin(), second.end());
  EXPECT_EQ(loaded(r), expect);
  const fake::Call* freed = fw.last("FreePages");
  ASSERT_NE(freed, nullptr) << "page 0 was never given back";
  EXPECT_EQ(freed->args[0], 0u);
  EXPECT_EQ(freed->result, efi::EFI_SUCCESS);
  EXPECT_EQ(pages_held(), 2u);
  free_pages_of(r.size, r.address);
}

TEST_F(FilesTest, EmptyFilesAddNothing) {
  disks.image_volume.add(u"empty", {});
  disks.image_volume.add(u"small", pattern(10, 3));
  disks.image_volume.add(u"fits", pattern(20, 4));
  // Files were named and opened, yet with no bytes in total the result is the same as when no file
  // is named.
  Result r = load(u"dtb=empty dtb=empty");
  EXPECT_EQ(r.status, efi::EFI_NOT_READY);
  EXPECT_EQ(r.address, 0u);
  EXPECT_EQ(r.size, 0u);
  EXPECT_EQ(fw.count("AllocatePages"), 0);

  // Drops the calls of the first load, so the AllocatePages count below belongs to the second
  // alone.
  fw.clear_log();
  r = load(u"dtb=small dtb=empty dtb=fits");
  ASSERT_EQ(r.status, efi::EFI_SUCCESS);
  EXPECT_EQ(r.size, 30u);
  EXPECT_EQ(fw.count("AllocatePages"), 1);  // the second file fits in the first page
  free_pages_of(r.size, r.address);
}

// The highest address each AllocatePages call was allowed.
std::vector<uint64_t> allocation_limits(fake::Firmware& fw, std::vector<uint64_t>* limits) {
  // The hook notes the limit before the call is served, so attempts that are made to fail are
  // recorded too.
  fw.before("AllocatePages", [limits](fake::Call& c) { limits->push_back(c.args[4]); });
  return {};
}

TEST_F(FilesTest, SoftLimitIsTriedFirstAndOnlyOutOfResourcesFallsBack) {
  disks.image_volume.add(u"f", pattern(10, 5));
  std::vector<uint64_t> limits;
  allocation_limits(fw, &limits);

  // The first attempt, under the soft limit, runs out of resources, and the second is made under
  // the hard limit.
  fw.fail_nth("AllocatePages", 1, efi::EFI_OUT_OF_RESOURCES);
  Result r = load(u"dtb=f", u"dtb=", 0x8fffffff, 0xbfffffff);
  ASSERT_EQ(r.status, efi::EFI_SUCCESS);
  EXPECT_EQ(limits, (std::vector<uint64_t>{0x8fffffff, 0xbfffffff}));
  free_pages_of(r.size, r.address);

  limits.clear();
  // Calls are counted over the life of the firmware. The load above made numbers 1 and 2, so 3 is
  // the first attempt of the next one.
  fw.fail_nth("AllocatePages", 3, efi::EFI_NOT_FOUND);
  r = load(u"dtb=f", u"dtb=", 0x8fffffff, 0xbfffffff);
  EXPECT_EQ(r.status, efi::EFI_NOT_FOUND);
  // One entry shows that another error than out of resources is returned without trying the hard
  // limit.
  EXPECT_EQ(limits, (std::vector<uint64_t>{0x8fffffff}));
  EXPECT_NE(road::console(fw).find("ERROR: Failed to allocate memory for files\n"), std::string::npos);

  limits.clear();  // soft limit above the hard one: only the hard limit
  r = load(u"dtb=f", u"dtb=", 0xffffffff, 0x9fffffff);
  ASSERT_EQ(r.status, efi::EFI_SUCCESS);
  EXPECT_EQ(limits, (std::vector<uint64_t>{0x9fffffff}));
  EXPECT_LE(r.address + r.size, 0x9fffffffu);
}

TEST_F(FilesTest, DevicePathTextNamesAVolumeAndAFile) {
  // The node's name keeps its leading backslash, because only the separator after "Vol(1)" is
  // dropped. The file has to be added under that exact name.
  disks.volume(1).add(u"\\boot\\board.dtb", pattern(64, 6));
  disks.image_volume.add(u"local", pattern(8, 7));
  Result r = load(u"dtb=Vol(1)/\\boot\\board.dtb dtb=local");
  ASSERT_EQ(r.status, efi::EFI_SUCCESS);
  EXPECT_EQ(r.size, 72u);
  EXPECT_EQ(disks.volume(1).opened, (std::vector<std::u16string>{u"\\boot\\board.dtb"}));
  // "local" is converted to a path as well, but its lone file node matches no device, so the
  // image's volume serves it. That makes two converted paths to free.
  EXPECT_EQ(disks.image_volume.opened, (std::vector<std::u16string>{u"local"}));
  EXPECT_EQ(fw.count("LocateProtocol"), 1);  // looked up once, then kept
  // The converted paths go back to the pool.
  EXPECT_EQ(fw.count("FreePool"), 2);
  EXPECT_EQ(fw.bad_frees, 0u);
  EXPECT_EQ(disks.open_handles(), 0);
}

TEST(Files, WithoutTextToPathEveryNameGoesToTheImageVolume) {
  fake::Firmware fw2;
  fake::use(fw2);
  road::Disks plain(fw2, false);
  // Without the conversion "Vol(1)/a" is just a file name, and its slash becomes a backslash as in
  // other names.
  plain.image_volume.add(u"Vol(1)\\a", pattern(3, 1));
  plain.image_volume.add(u"b", pattern(4, 1));
  fw2.set_load_options(u"dtb=Vol(1)/a dtb=b");
  uint32_t address = 0, size = 0;
  ASSERT_EQ(load_files_from_option(fw2.loaded_image(), u"dtb=", 8, ~0u, ~0u, &address, &size), efi::EFI_SUCCESS);
  // 3 bytes from the first file and 4 from the second, both out of the image's volume.
  EXPECT_EQ(size, 7u);
  EXPECT_EQ(fw2.count("LocateProtocol"), 2);  // tried again for every name
  free_pages_of(size, address);
}

TEST_F(FilesTest, DevicePathEndingBeforeAFileNodeIsRefused) {
  disks.image_volume.add(u"first", pattern(100, 1));
  // Creates the volume without files, so "Vol(2)" is located and the path then stands at its end
  // node, whose type and subtype are the 7f and ff in the message.
  disks.volume(2);
  Result r = load(u"dtb=first dtb=Vol(2)");
  EXPECT_EQ(r.status, efi::EFI_LOAD_ERROR);
  EXPECT_EQ(r.address, 0xdeadu);  // outputs untouched
  EXPECT_NE(road::console(fw).find("WARNING: Unexpected device path node type: (7f, ff)\n"), std::string::npos);
  EXPECT_EQ(pages_held(), 0u);  // the first file was given back
  EXPECT_EQ(disks.open_handles(), 0);
}

TEST_F(FilesTest, VolumeOpenFailuresOnTheDevicePathRoute) {
  // The same name has 5 bytes here and 6 on the image's volume, so the loaded size tells which
  // volume served it.
  disks.volume(3).add(u"\\x", pattern(5, 1));
  disks.image_volume.add(u"\\x", pattern(6, 1));

  // Not found or unsupported: the image's volume is asked, with the node's name.
  fw.fail_nth("OpenVolume", 1, efi::EFI_NOT_FOUND);
  Result r = load(u"dtb=Vol(3)/\\x");
  ASSERT_EQ(r.status, efi::EFI_SUCCESS);
  EXPECT_EQ(r.size, 6u);
  EXPECT_NE(road::console(fw).find("ERROR: Failed to open volume\n"), std::string::npos);
  free_pages_of(r.size, r.address);

  // Any other failure is final.
  fw.fail_nth("OpenVolume", 3, efi::EFI_DEVICE_ERROR);
  r = load(u"dtb=Vol(3)/\\x");
  EXPECT_EQ(r.status, efi::EFI_DEVICE_ERROR);
  // Still the one name from the first load: after a device error the image's volume was not asked.
  EXPECT_EQ(disks.image_volume.opened.size(), 1u);

  // The device found has no file system: the image's volume, with the text
  // as it came, and nothing printed.
  const uint64_t vol3 = reinterpret_cast<uintptr_t>(disks.handles[3]);
  // Fails for the handle of volume 3 alone, so the file system on the image's own handle can still
  // be fetched.
  fw.fail_when("HandleProtocol", [vol3](const fake::Call& c) { return c.args[0] == vol3; }, efi::EFI_UNSUPPORTED);
  // The slash of the option text turns into a backslash and meets the one already there, hence two
  // in the name.
  disks.image_volume.add(u"Vol(3)\\\\x", pattern(7, 1));
  // Earlier loads printed errors, and these must go before the empty console can be checked.
  fw.clear_conout();
  r = load(u"dtb=Vol(3)/\\x");
  ASSERT_EQ(r.status, efi::EFI_SUCCESS);
  EXPECT_EQ(r.size, 7u);
  EXPECT_EQ(disks.image_volume.opened.back(), u"Vol(3)\\\\x");
  EXPECT_EQ(road::console(fw), "");
  free_pages_of(r.size, r.address);
  EXPECT_EQ(disks.open_handles(), 0);
}

TEST_F(FilesTest, ImageVolumeWithoutFileSystem) {
  // The name is a plain one, so the image's volume is the last place to ask, and its status
  // becomes the result.
  fw.uninstall_protocol(fw.device_handle(), efi::EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID);
  Result r = load(u"dtb=a");
  EXPECT_EQ(r.status, efi::EFI_UNSUPPORTED);
  EXPECT_NE(road::console(fw).find("ERROR: Failed to handle fs_proto\n"), std::string::npos);
}

// One failure in the second file: its message, its status, and nothing left
// behind (the first file's pages included).
TEST(Files, FailuresOfTheFileStepsReleaseEverything) {
  // Each step runs once for the first file, so the second call of any kind listed belongs to the
  // second file, at a point where the first file's pages are already held.
  struct Case {
    const char* call;
    uint32_t nth;
    efi::EFI_STATUS status;
    const char* message;
  } cases[] = {
      {"OpenVolume", 2, efi::EFI_VOLUME_CORRUPTED, "ERROR: Failed to open volume\n"},
      {"File.Open", 2, efi::EFI_NOT_FOUND, "ERROR: Failed to open file: dir\\b.dtb\n"},
      {"File.GetInfo", 2, efi::EFI_DEVICE_ERROR, "ERROR: Failed to get file info\n"},
      {"AllocatePages", 2, efi::EFI_OUT_OF_RESOURCES, "ERROR: Failed to allocate memory for files\n"},
      {"File.Read", 2, efi::EFI_DEVICE_ERROR, "ERROR: Failed to read file\n"},
  };
  for (const auto& c : cases) {
    // A new firmware for each case starts the call counts at zero, which nth relies on.
    fake::Firmware f;
    fake::use(f);
    road::Disks d(f);
    d.image_volume.add(u"a.dtb", pattern(100, 1));
    // Large enough that the first file's page cannot take it: 5100 bytes in total force the second
    // AllocatePages that one case makes fail.
    d.image_volume.add(u"dir\\b.dtb", pattern(5000, 2));
    f.fail_nth(c.call, c.nth, c.status);
    f.set_load_options(u"dtb=a.dtb dtb=dir/b.dtb");
    uint32_t address = 1, size = 2;
    EXPECT_EQ(load_files_from_option(f.loaded_image(), u"dtb=", 8, ~0u, ~0u, &address, &size), c.status) << c.call;
    // The outputs keep the values they were given, so a failed load does not hand out an address
    // whose pages are gone.
    EXPECT_EQ(address, 1u) << c.call;
    EXPECT_EQ(size, 2u) << c.call;
    EXPECT_NE(road::console(f).find(c.message), std::string::npos) << c.call << ": " << f.conout_utf8();
    EXPECT_TRUE(f.page_allocations().empty()) << c.call;
    // Covers the root handles as well as the files, because OpenVolume lists its File in the
    // volume too.
    EXPECT_EQ(d.open_handles(), 0) << c.call;
    EXPECT_EQ(f.bad_frees, 0u) << c.call;
  }
}

TEST_F(FilesTest, ReadThatMakesNoProgressEnds) {
  disks.image_volume.add(u"a", pattern(100, 1));
  disks.image_volume.read_gives_nothing = true;
  Result r = load(u"dtb=a");
  EXPECT_TRUE(efi::is_error(r.status));
  EXPECT_EQ(fw.count("File.Read"), 1);
  EXPECT_NE(road::console(fw).find("ERROR: Failed to read file\n"), std::string::npos);
  EXPECT_TRUE(fw.page_allocations().empty());

  // A file shorter than its information says stops at its end the same way.
  disks.image_volume.read_gives_nothing = false;
  disks.image_volume.files[u"a"].reported_size = 300;
  disks.image_volume.add(u"empty", {});
  disks.image_volume.files[u"empty"].reported_size = 16;
  for (const char16_t* options : {u"dtb=a", u"dtb=empty"}) {
    r = load(options);
    EXPECT_TRUE(efi::is_error(r.status)) << road::utf8(options);
    EXPECT_TRUE(fw.page_allocations().empty());
  }
}

TEST_F(FilesTest, SizesBeyond32BitsAreRefused) {
  disks.image_volume.add(u"huge", {});
  // One more than 32 bits can hold, so the file is refused by its size alone, before a read.
  disks.image_volume.files[u"huge"].reported_size = 0x100000000ull;
  disks.image_volume.add(u"big", {});
  // This size fits by itself but not after the 0x1000 bytes of "small": the sum is 0x100000800,
  // which cut to 32 bits would look like 0x800.
  disks.image_volume.files[u"big"].reported_size = 0xfffff800u;
  disks.image_volume.add(u"small", pattern(0x1000, 1));
  for (const char16_t* options : {u"dtb=huge", u"dtb=small dtb=big"}) {
    fw.clear_log();
    Result r = load(options);
    EXPECT_TRUE(efi::is_error(r.status)) << road::utf8(options);
    // The one read is that of "small", which was loaded before the sum went out of range.
    EXPECT_EQ(fw.count("File.Read"), std::u16string(options) == u"dtb=huge" ? 0 : 1);
    EXPECT_TRUE(fw.page_allocations().empty());
    EXPECT_EQ(disks.open_handles(), 0);
  }
}

TEST_F(FilesTest, FileNodeFillingTheNameAreaStillGivesATerminatedName) {
  // 0x200 bytes of path with no NUL: the name is cut to 255 units.
  std::vector<uint8_t> raw;
  for (int i = 0; i < 256; ++i) raw.insert(raw.end(), {'n', 0});
  // These bytes replace whatever file text follows "Vol(4)/", so the name in the options below has
  // no effect.
  disks.text_to_path.raw_file_node = raw;
  // Stored under 255 units, one fewer than the node carries, so Open succeeds only if the name was
  // cut there.
  disks.volume(4).add(std::u16string(255, u'n'), pattern(9, 1));
  Result r = load(u"dtb=Vol(4)/whatever");
  ASSERT_EQ(r.status, efi::EFI_SUCCESS);
  EXPECT_EQ(disks.volume(4).opened, (std::vector<std::u16string>{std::u16string(255, u'n')}));
  free_pages_of(r.size, r.address);
}

// The two options differ in length, 14 bytes against 8, so a fixed length would miss the name or
// start it at the wrong place.
TEST_F(FilesTest, InitrdOptionUsesItsOwnLength) {
  disks.image_volume.add(u"initrd.img", pattern(33, 9));
  disks.image_volume.add(u"board.dtb", pattern(44, 9));
  Result r = load(u"dtb=board.dtb initrd=initrd.img", u"initrd=");
  ASSERT_EQ(r.status, efi::EFI_SUCCESS);
  // The other file differs in size as well, 44 bytes against 33, so loading it by mistake could
  // not pass.
  EXPECT_EQ(loaded(r), pattern(33, 9));
  free_pages_of(r.size, r.address);
}

}  // namespace
