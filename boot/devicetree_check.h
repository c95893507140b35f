// The one structural check for a devicetree that comes from outside (the
// boot loader's r2, a "dtb=" file, the firmware's table), made before
// anything walks it. Both roads use it; on the boot-loader road it runs
// before the fix-up and the BSS clear, so it uses only the stack.
#pragma once

#include <stdint.h>

// 0 when the tree at `tree` can be walked: a valid header, every block
// inside the header's totalsize, a well-formed structure block with one
// root, a terminated reservation block, and the alignments the reads rely
// on (the tree on 4 bytes, the reservation block on 8, the structure block
// on 4). Else a negative devicetree-library error. The bound is the
// header's totalsize: callers that hold fewer bytes test that first.
int dt_check_tree(const void* tree);
