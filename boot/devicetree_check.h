// The one structural check for a devicetree that comes from outside (the
// boot loader's r2, a "dtb=" file, the firmware's table), made before
// anything walks it. Both roads use it; on the boot-loader road it runs
// before the fix-up and the BSS clear, so it uses only the stack.
#pragma once

#include <stdint.h>

// The most of a header that the devicetree library reads (a version-17
// header: it reads the strings size of older ones too). No tree that can
// pass the full check is shorter, with its reservation block and root.
constexpr uint32_t kDtHeaderBytes = 40;

// 0 when the header at `tree` can be trusted: the tree on 4 bytes, a
// totalsize that holds the header the library reads and ends below 4 GiB,
// and the library's header check. Nothing beyond the magic and totalsize
// is read before the totalsize is known to cover it. Else a negative
// devicetree-library error.
int dt_check_header(const void* tree);

// 0 when the tree at `tree` can be walked: dt_check_header, every block
// inside the header's totalsize, a well-formed structure block with one
// root, a terminated reservation block, and the alignments the reads rely
// on (the reservation block on 8, the structure block on 4). Else a
// negative devicetree-library error. The bound is the header's totalsize:
// callers that hold fewer bytes test that first.
int dt_check_tree(const void* tree);
