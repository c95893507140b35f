# Fuzz targets: libFuzzer with ASan and UBSan, on a 32-bit x86 host so that
# pointers and size_t are 32 bits wide as on the target. tests/fuzz adds
# -malign-double, which places 64-bit fields on 8-byte boundaries as the
# ARM EABI does, to all but the devicetree library (see there).
set(ORVEK_FUZZ ON CACHE BOOL "build the fuzz targets (tests/fuzz)")
set(CMAKE_C_COMPILER clang-14)
set(CMAKE_CXX_COMPILER clang++-14)
set(CMAKE_ASM_COMPILER clang-14)
# gcc-multilib, whose /usr/include/asm link the 32-bit headers expect,
# conflicts with Debian's ARM cross compilers; the x86 asm headers serve
# both widths, so they are found from their own directory instead.
set(_orvek_fuzz_flags "-m32 -g -O1 -fno-omit-frame-pointer -idirafter /usr/include/x86_64-linux-gnu")
set(_orvek_fuzz_flags "${_orvek_fuzz_flags} -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all")
set(CMAKE_C_FLAGS_INIT "${_orvek_fuzz_flags}")
set(CMAKE_CXX_FLAGS_INIT "${_orvek_fuzz_flags}")
set(CMAKE_ASM_FLAGS_INIT "-m32")
# libFuzzer itself (with its main) is linked into the targets only.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32 -fsanitize=address,undefined")
