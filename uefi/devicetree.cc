// Devicetree construction and hand-over: the last step of the UEFI road.
// The tree is built complete, with fixed-length placeholders for the final
// memory map, before the exit from boot services; the exit callback then
// only overwrites those placeholders in place.
#include "uefi/devicetree.h"

#include "boot/devicetree_check.h"
#include "libfdt.h"
#include "uefi/exit.h"
#include "uefi/secure_boot.h"
#include "uefi/stub.h"

// The devicetree library's environment declares the other string routines.
extern "C" char* strstr(const char* haystack, const char* needle);

namespace {

constexpr uint32_t kNewTreeSize = 0x200000;  // 2 MiB
constexpr uint32_t kBelow4G = 0xffffffffu;
constexpr efi::CHAR16 kDtbOption[] = u"dtb=";
constexpr uint32_t kDtbOptionBytes = sizeof(kDtbOption) - sizeof(efi::CHAR16);

constexpr uint32_t kRootCells = 2;  // of a tree made from nothing

// Where the kernel's tree comes from. Files may lie at page 0 on firmware
// with RAM there, so the kind says whether there is a source, not a zero
// address.
struct tree_source {
  enum kind_t { none, files, firmware } kind = none;
  uint32_t address = 0;
  uint32_t size = 0;  // bytes read from the files, or the firmware tree's totalsize
  const void* tree() const { return reinterpret_cast<const void*>(address); }
};

// A "dtb=" source, whose bytes read are all there is of it: its header
// must lie within them, and they must reach its totalsize. Then checked
// whole before the library walks or moves any part of it. False after
// printing why.
bool check_file_tree(const void* source, uint32_t source_size) {
  if (source_size < kDtHeaderBytes || dt_check_header(source) != 0) {
    stub_log(STUB_LOG_ERR "ERROR: Device Tree header not valid!\n");
    return false;
  }
  if (source_size < fdt_totalsize(source)) {
    stub_log(STUB_LOG_ERR "ERROR: Truncated device tree! foo!\n");
    return false;
  }
  if (dt_check_tree(source) != 0) {
    stub_log(STUB_LOG_ERR "ERROR: Device Tree header not valid!\n");
    return false;
  }
  return true;
}

// Builds the kernel's tree in new_tree from the source (or from nothing).
// A firmware source was checked whole when it was found; a file source is
// checked here. False after printing why, for any failed step.
bool build_tree(void* new_tree, const tree_source& source, const char* cmdline) {
  if (source.kind != tree_source::none) {
    if (source.kind == tree_source::files && !check_file_tree(source.tree(), source.size)) return false;
    if (fdt_open_into(source.tree(), new_tree, kNewTreeSize) != 0) return false;
  } else {
    if (fdt_create_empty_tree(new_tree, kNewTreeSize) != 0) return false;
    const int root = fdt_path_offset(new_tree, "/");
    if (root < 0 || fdt_setprop_u32(new_tree, root, "#address-cells", kRootCells) != 0 ||
        fdt_setprop_u32(new_tree, root, "#size-cells", kRootCells) != 0)
      return false;
  }

  // The kernel learns reserved memory from the UEFI memory map instead.
  const int reservations = fdt_num_mem_rsv(new_tree);
  if (reservations < 0) return false;
  for (int n = reservations - 1; n >= 0; --n)
    if (fdt_del_mem_rsv(new_tree, n) != 0) return false;

  int chosen = fdt_subnode_offset(new_tree, 0, "chosen");
  if (chosen < 0) chosen = fdt_add_subnode(new_tree, 0, "chosen");
  if (chosen < 0) return false;

  const uint32_t cmdline_length = strlen(cmdline);
  if (cmdline_length != 0 && fdt_setprop(new_tree, chosen, "bootargs", cmdline, cmdline_length + 1) != 0)
    return false;

  // Adding properties may have moved the node.
  chosen = fdt_subnode_offset(new_tree, 0, "chosen");
  if (chosen < 0) return false;
  uint8_t placeholder[8];
  memset(placeholder, 0xff, sizeof(placeholder));
  if (fdt_setprop_u64(new_tree, chosen, "orvek,uefi-system-table", reinterpret_cast<uint32_t>(system_table)) != 0 ||
      fdt_setprop(new_tree, chosen, "orvek,uefi-mmap-start", placeholder, 8) != 0 ||
      fdt_setprop(new_tree, chosen, "orvek,uefi-mmap-size", placeholder, 4) != 0 ||
      fdt_setprop(new_tree, chosen, "orvek,uefi-mmap-desc-size", placeholder, 4) != 0 ||
      fdt_setprop(new_tree, chosen, "orvek,uefi-mmap-desc-ver", placeholder, 4) != 0)
    return false;

  return fdt_pack(new_tree) == 0;
}

// The source tree: "dtb=" files while secure boot is off, else the
// firmware's, else none. False after a failed file load.
bool choose_source(efi::EFI_LOADED_IMAGE_PROTOCOL* image, const char* cmdline, tree_source* source) {
  if (query_secure_boot_state() == secure_boot_disabled) {
    const efi::EFI_STATUS status = load_files_from_option(image, kDtbOption, kDtbOptionBytes, kBelow4G, kBelow4G,
                                                          &source->address, &source->size);
    if (status != efi::EFI_SUCCESS && status != efi::EFI_NOT_READY) {
      stub_log(STUB_LOG_ERR "ERROR: Failed to load device tree!\n");
      return false;
    }
    if (status == efi::EFI_SUCCESS) source->kind = tree_source::files;
  } else if (strstr(cmdline, "dtb=") != nullptr) {
    stub_log(STUB_LOG_ERR "ERROR: Ignoring DTB from command line.\n");
  }

  if (source->kind == tree_source::files) {
    stub_log(STUB_LOG_INFO "Using DTB from command line\n");
  } else if (const void* tree = find_firmware_dtb(&source->size); tree != nullptr) {
    source->kind = tree_source::firmware;
    source->address = reinterpret_cast<uint32_t>(tree);
    stub_log(STUB_LOG_INFO "Using DTB from configuration table\n");
  } else {
    stub_log(STUB_LOG_INFO "Generating empty DTB\n");
  }
  stub_log(STUB_LOG_INFO "Exiting boot services...\n");
  return true;
}

// The kernel's tree in new pages, then the exit. False after printing why,
// with the new tree given back.
bool build_and_exit(efi::EFI_HANDLE image_handle, exit_context* context, uint32_t* new_tree,
                    const tree_source& source, const char* cmdline) {
  if (alloc_pages_below(kNewTreeSize, new_tree, kBelow4G) != efi::EFI_SUCCESS) {
    stub_log(STUB_LOG_ERR "ERROR: Unable to allocate memory for new device tree.\n");
    return false;
  }
  if (!build_tree(reinterpret_cast<void*>(*new_tree), source, cmdline)) {
    stub_log(STUB_LOG_ERR "ERROR: Unable to construct new device tree.\n");
    free_pages_of(kNewTreeSize, *new_tree);
    return false;
  }
  context->new_tree = *new_tree;
  if (exit_boot_services_with_retry(image_handle, context, record_final_memory_map) != efi::EFI_SUCCESS) {
    stub_log(STUB_LOG_ERR "ERROR: Exit boot services failed.\n");
    free_pages_of(kNewTreeSize, *new_tree);
    return false;
  }
  return true;
}

void mark_runtime_unmapped(memmap_snapshot* map) {
  uint8_t* descriptors = reinterpret_cast<uint8_t*>(descriptors_of(map));
  for (uint32_t offset = 0; offset < map->map_size; offset += map->desc_size) {
    auto* d = reinterpret_cast<efi::EFI_MEMORY_DESCRIPTOR*>(descriptors + offset);
    if (d->Attribute & efi::EFI_MEMORY_RUNTIME) d->VirtualStart = ~0ull;
  }
}

}  // namespace

void* find_firmware_dtb(uint32_t* size) {
  void* tree = find_config_table(efi::EFI_DTB_TABLE_GUID);
  if (tree == nullptr) return nullptr;
  if (dt_check_tree(tree) != 0) {
    stub_log(STUB_LOG_ERR "ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\n");
    return nullptr;
  }
  *size = fdt_totalsize(tree);
  return tree;
}

efi::EFI_STATUS hand_over_with_dtb(efi::EFI_HANDLE image_handle, efi::EFI_LOADED_IMAGE_PROTOCOL* image,
                                   uint32_t image_addr, const char* cmdline) {
  exit_context context = {};
  uint32_t desc_size = 0, desc_ver = 0;
  if (!opt_novamap) {
    const efi::EFI_STATUS status =
        alloc_runtime_map_buffer(&context.runtime_map, &context.runtime_capacity, &desc_size, &desc_ver);
    if (status != efi::EFI_SUCCESS) {
      stub_log(STUB_LOG_ERR "ERROR: Unable to retrieve UEFI memory map.\n");
      stub_log(STUB_LOG_ERR "ERROR: Failed to update FDT and exit boot services\n");
      return status;
    }
  }

  tree_source source;
  uint32_t new_tree = 0;
  if (!choose_source(image, cmdline, &source) || !build_and_exit(image_handle, &context, &new_tree, source, cmdline)) {
    if (source.kind == tree_source::files) free_pages_of(source.size, source.address);
    if (!opt_novamap) system_table->BootServices->FreePool(context.runtime_map);
    stub_log(STUB_LOG_ERR "ERROR: Failed to update FDT and exit boot services\n");
    return efi::EFI_LOAD_ERROR;
  }

  // Boot services are gone: no firmware call but the runtime map, no output.
  if (!opt_novamap &&
      system_table->RuntimeServices->SetVirtualAddressMap(context.runtime_count * desc_size, desc_size, desc_ver,
                                                          context.runtime_map) != efi::EFI_SUCCESS)
    mark_runtime_unmapped(context.final_map);

  record_exit_cpu_state();
  uefi_handover_entry(image_addr, new_tree, fdt_totalsize(reinterpret_cast<const void*>(new_tree)));
}
