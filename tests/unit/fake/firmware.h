// A fake UEFI firmware for unit tests of the stub, in the target's own 32-bit
// layout (uefi/efi/types.h): a whole EFI_SYSTEM_TABLE with boot services,
// runtime services, console in/out, a handle/protocol database,
// configuration tables, a scripted memory map with page and pool memory
// backed by real memory at the addresses the code sees, a call log with
// arguments and failure injection for every call.
//
// Use:
//   fake::Firmware fw;              // one at a time; it becomes fake::current()
//   system_table = fw.st();         // or fake::use(fw)
//   fw.set_load_options(u"quiet efi=debug");
//   fw.fail_nth("AllocatePool", 2, efi::EFI_OUT_OF_RESOURCES);
//   ... run the code ...
//   EXPECT_EQ(fw.count("FreePages"), 1);
//   EXPECT_EQ(fw.conout_utf8(), "EFI stub: ...\r\n");
//
// Extending it (no edit of the core needed):
//  - A protocol fake is a struct whose first member is the protocol's
//    function table; install it on any handle with install_protocol() (or
//    new_handle() first). Its functions reach the firmware through
//    fake::current() and should go through serve() so that they are logged
//    and can be failed like the built-in services:
//      static efi::EFI_STATUS Read(Proto* p, ...) {
//        return fake::current().serve("File.Read", {(uint64_t)size}, [&](fake::Call&) {
//          ... return efi::EFI_SUCCESS; });
//      }
//  - before(name, fn) runs fn ahead of every call of that name (change the
//    memory map, add a key, invalidate the map key, ...).
//  - Any entry of the tables may be replaced for one test, for a firmware
//    that behaves in a way the fake does not model (fw.bs()->GetMemoryMap =
//    my_broken_map;); the replacement is not logged unless it calls serve().
//  - fail(), fail_nth() and fail_when() make a call return a chosen status
//    without doing anything; by order (the n-th call of that name, 1-based)
//    or by a predicate on its logged arguments.
//
// Processor registers: fake/cpu_regs.h; the unpacked kernel size word:
// fake/kernel_size.h; the hand-over entry: fake/handover.h.
//
// Memory: regions of the scripted map are real address ranges of this
// 32-bit process. AllocatePages carves them (and maps host memory at exactly
// the address handed out when the range can be mapped; `backed` tells).
// Every page or pool change, and every configuration-table change, bumps the
// map key as real firmware does. ExitBootServices checks the key; an
// allocation or release after the GetMemoryMap whose key it is handed sets
// memory_changed_before_exit (and the call fails, the key being stale).
#pragma once

#include <stdint.h>

#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "uefi/efi/types.h"
#include "uefi/stub.h"

namespace fake {

// One logged firmware call. `args` are the call's scalar and pointer
// arguments as 64-bit values, in the order of the C signature (the `This`
// pointer of protocol calls is left out). `guid` is the GUID argument when
// the call has one; `text` a string argument (OutputString's text as UTF-8,
// a variable name) when it has one.
struct Call {
  std::string name;
  std::vector<uint64_t> args;
  bool has_guid = false;
  efi::EFI_GUID guid{};
  std::string text;
  efi::EFI_STATUS result = 0;
  bool injected = false;  // result came from a failure rule
  uint32_t seq = 0;       // index in the log
  uint32_t nth = 0;       // 1-based count among calls of this name
  bool after_exit = false;  // made after a successful ExitBootServices
};

struct Region {
  uint32_t type;
  uint64_t start;
  uint64_t pages;
  uint64_t attribute = 0;
  bool owned = false;  // handed out by AllocatePages (only those may be freed)
};

struct PageAllocation {
  uint64_t start;
  uint64_t pages;
  uint32_t memory_type;
};

struct PoolBlock {
  void* address;
  uint32_t size;
  uint32_t memory_type;
};

struct Key {
  uint16_t scan;
  char16_t unicode;
  uint64_t at_100ns;  // becomes readable at this virtual time
};

class Firmware {
 public:
  Firmware();
  ~Firmware();
  Firmware(const Firmware&) = delete;
  Firmware& operator=(const Firmware&) = delete;

  efi::EFI_SYSTEM_TABLE* st() { return &st_; }
  efi::EFI_BOOT_SERVICES* bs() { return &bs_; }
  efi::EFI_RUNTIME_SERVICES* rt() { return &rt_; }
  efi::EFI_HANDLE image_handle() const { return image_handle_; }
  efi::EFI_HANDLE device_handle() const { return device_handle_; }
  efi::EFI_LOADED_IMAGE_PROTOCOL* loaded_image() { return &loaded_image_; }

  // ---- load options of the loaded image ----
  // Copies the text; the size is in bytes and counts the terminating NUL
  // when with_nul is set (EDK2 passes it).
  void set_load_options(const std::u16string& text, bool with_nul = true);
  void set_load_options_raw(const void* data, uint32_t size_bytes);

  // ---- call log ----
  const std::vector<Call>& calls() const { return calls_; }
  int count(const std::string& name) const;
  std::vector<const Call*> calls_of(const std::string& name) const;
  const Call* last(const std::string& name) const;
  std::vector<std::string> call_names() const;  // the order of every call
  void clear_log() { calls_.clear(); per_name_.clear(); }

  // ---- failure injection and hooks ----
  struct Rule {
    std::string name;
    uint32_t nth = 0;  // 0: any call
    std::function<bool(const Call&)> when;
    efi::EFI_STATUS status = 0;
    int times = -1;  // how often it may still fire; -1 always
    int fired = 0;
  };
  Rule& fail(const std::string& name, efi::EFI_STATUS status);
  Rule& fail_nth(const std::string& name, uint32_t nth, efi::EFI_STATUS status);
  Rule& fail_when(const std::string& name, std::function<bool(const Call&)> when, efi::EFI_STATUS status,
                  int times = -1);
  void before(const std::string& name, std::function<void(Call&)> fn);

  // Logs a call, runs the hooks, applies the failure rules and otherwise the
  // body; returns the result. For protocol fakes of other tests as well.
  efi::EFI_STATUS serve(Call call, const std::function<efi::EFI_STATUS(Call&)>& body);
  efi::EFI_STATUS serve(const char* name, std::initializer_list<uint64_t> args,
                        const std::function<efi::EFI_STATUS(Call&)>& body);

  // ---- memory ----
  void set_memory_map(const std::vector<Region>& regions);  // replaces; unmaps nothing in use
  const std::vector<Region>& memory_map() const { return map_; }
  void add_region(const Region& r) { map_.push_back(r); ++map_key_; }
  uint32_t desc_size = 48;  // what EDK2 reports; 40 is the structure's own size
  uint32_t desc_version = efi::EFI_MEMORY_DESCRIPTOR_VERSION;
  uint32_t map_key() const { return map_key_; }
  void invalidate_map_key() { ++map_key_; }
  std::vector<PageAllocation> page_allocations() const;  // live, by region
  const std::vector<PoolBlock>& pool_blocks() const { return pool_; }
  const PoolBlock* pool_block(const void* address) const;
  bool backed(uint64_t address, uint64_t bytes) const;  // host memory mapped there
  uint32_t bad_frees = 0;                               // FreePool/FreePages of what was not handed out

  // The first n ExitBootServices calls with a current key find it stale (as
  // if an event had allocated) and return EFI_INVALID_PARAMETER.
  int stale_exits = 0;
  bool config_table_changes_map = true;
  bool boot_services_exited = false;
  bool memory_changed_before_exit = false;
  std::vector<std::string> memory_calls_before_exit;  // names of the offending calls

  // ---- console ----
  std::vector<std::u16string> conout_calls;  // every OutputString text
  std::u16string conout_text() const;
  std::string conout_utf8() const;  // UTF-16 to UTF-8, for readable asserts
  void clear_conout() { conout_calls.clear(); }
  void push_key(uint16_t scan, char16_t unicode, uint64_t at_100ns = 0);
  uint64_t now_100ns = 0;  // virtual time; Stall and waits advance it

  // ---- handles and protocols ----
  efi::EFI_HANDLE new_handle();
  efi::EFI_HANDLE install_protocol(efi::EFI_HANDLE handle, const efi::EFI_GUID& guid, void* interface);
  void uninstall_protocol(efi::EFI_HANDLE handle, const efi::EFI_GUID& guid);
  // A protocol may be installed with a null interface (a tag such as
  // EFI_CONSOLE_OUT_DEVICE_GUID): the lookups find it, as firmware does.
  void* protocol(efi::EFI_HANDLE handle, const efi::EFI_GUID& guid) const;
  bool has_protocol(efi::EFI_HANDLE handle, const efi::EFI_GUID& guid) const;
  bool is_handle(efi::EFI_HANDLE handle) const;

  // ---- configuration tables ----
  void* config_table(const efi::EFI_GUID& guid) const;
  void add_config_table(const efi::EFI_GUID& guid, void* table);  // unlogged, for setting up

  // ---- variables ----
  struct Variable {
    uint32_t attributes;
    std::vector<uint8_t> data;
  };
  void set_variable(const std::u16string& name, const efi::EFI_GUID& guid, uint32_t attributes,
                    const std::vector<uint8_t>& data);
  const Variable* variable(const std::u16string& name, const efi::EFI_GUID& guid) const;

  // ---- SetVirtualAddressMap ----
  bool virtual_map_set = false;
  uint32_t virtual_map_desc_size = 0;
  std::vector<uint8_t> virtual_map;  // the descriptors as handed over
  bool virtual_map_before_exit = false;

  // ---- internals used by the service thunks ----
  struct Event {
    uint32_t type;
    efi::EFI_EVENT_NOTIFY notify;
    void* context;
    bool signaled = false;
    bool armed = false;
    bool periodic = false;
    uint64_t period = 0;
    uint64_t deadline = 0;
    bool is_key_event = false;
  };
  struct Impl;
  friend struct Impl;

 private:
  efi::EFI_SYSTEM_TABLE st_{};
  efi::EFI_BOOT_SERVICES bs_{};
  efi::EFI_RUNTIME_SERVICES rt_{};
  efi::EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL conout_{};
  efi::SIMPLE_TEXT_OUTPUT_MODE conout_mode_{};
  efi::EFI_SIMPLE_TEXT_INPUT_PROTOCOL conin_{};
  efi::EFI_LOADED_IMAGE_PROTOCOL loaded_image_{};
  std::vector<uint8_t> load_options_;
  std::u16string vendor_ = u"Orvek fake firmware";

  efi::EFI_HANDLE image_handle_ = nullptr;
  efi::EFI_HANDLE device_handle_ = nullptr;
  efi::EFI_HANDLE console_handle_ = nullptr;
  struct HandleObj {
    uint32_t id;
    std::vector<std::pair<efi::EFI_GUID, void*>> protocols;
  };
  std::vector<std::unique_ptr<HandleObj>> handles_;

  std::vector<Call> calls_;
  std::map<std::string, uint32_t> per_name_;
  std::deque<Rule> rules_;
  std::vector<std::pair<std::string, std::function<void(Call&)>>> hooks_;

  std::vector<Region> map_;
  uint32_t map_key_ = 0x1000;
  std::vector<std::pair<uint64_t, uint64_t>> mapped_;  // host mappings (start, bytes)
  std::vector<PoolBlock> pool_;

  std::vector<efi::EFI_CONFIGURATION_TABLE> config_;
  std::vector<std::unique_ptr<Event>> events_;
  std::deque<Key> keys_;
  Event* key_event_ = nullptr;
  std::map<std::pair<std::u16string, std::string>, Variable> vars_;
};

// The firmware of the running test (aborts when there is none).
Firmware& current();

// Standard memory map of a fresh Firmware: 256 MiB of RAM at 0x80000000 with
// firmware code and data in it, a runtime region and a runtime MMIO window.
std::vector<Region> default_memory_map();

// Points the stub's global system table at this firmware.
inline void use(Firmware& fw) { system_table = fw.st(); }

// An EFI_GUID as the 16 bytes that compare equal, for maps and messages.
std::string guid_key(const efi::EFI_GUID& g);

}  // namespace fake
