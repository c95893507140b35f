# The two dependencies, compiled from the sources `./orvek setup` unpacks
# under build/deps/, with our own configuration headers (image/deps/).
# Targets, in both builds: orvek_libfdt, orvek_xz.
set(ORVEK_LIBFDT_DIR ${ORVEK_DEPS_DIR}/libfdt)
set(ORVEK_UNXZ_DIR ${ORVEK_DEPS_DIR}/unxz)
if(NOT EXISTS ${ORVEK_LIBFDT_DIR}/fdt_check.c OR NOT EXISTS ${ORVEK_UNXZ_DIR}/xz_dec_stream.c)
  message(FATAL_ERROR "dependency sources missing under ${ORVEK_DEPS_DIR}: run ./orvek setup")
endif()

# libfdt: the read, write-in-place, sequential-write, read-write, empty-tree
# and checking parts. Not fdt_strerror.c: its table of string pointers would
# need relocations in the image. The library includes "libfdt_env.h" from
# its own directory, so it is compiled from a copy without the shipped one;
# ours (image/deps/) is found instead.
set(ORVEK_LIBFDT_COPY ${CMAKE_BINARY_DIR}/deps/libfdt)
file(MAKE_DIRECTORY ${ORVEK_LIBFDT_COPY})
set(ORVEK_LIBFDT_SOURCES fdt.c fdt_ro.c fdt_wip.c fdt_sw.c fdt_rw.c fdt_empty_tree.c fdt_check.c)
foreach(f fdt.h libfdt.h libfdt_internal.h fdt_ro.c fdt_wip.c fdt_sw.c fdt_rw.c fdt_empty_tree.c fdt_check.c)
  configure_file(${ORVEK_LIBFDT_DIR}/${f} ${ORVEK_LIBFDT_COPY}/${f} COPYONLY)
endforeach()
# fdt.c with our one patch (its reason is in the patch file): trees at
# 4-byte aligned addresses pass the header checks.
set(ORVEK_LIBFDT_PATCH ${CMAKE_SOURCE_DIR}/image/deps/libfdt_alignment.patch)
find_program(ORVEK_PATCH patch REQUIRED)
add_custom_command(OUTPUT ${ORVEK_LIBFDT_COPY}/fdt.c
  COMMAND ${ORVEK_PATCH} --quiet --fuzz=0 --no-backup-if-mismatch -r - -o ${ORVEK_LIBFDT_COPY}/fdt.c
          ${ORVEK_LIBFDT_DIR}/fdt.c ${ORVEK_LIBFDT_PATCH}
  DEPENDS ${ORVEK_LIBFDT_DIR}/fdt.c ${ORVEK_LIBFDT_PATCH}
  COMMENT "libfdt: fdt.c with libfdt_alignment.patch")
list(TRANSFORM ORVEK_LIBFDT_SOURCES PREPEND ${ORVEK_LIBFDT_COPY}/)
add_library(orvek_libfdt STATIC ${ORVEK_LIBFDT_SOURCES})
target_include_directories(orvek_libfdt PUBLIC ${CMAKE_SOURCE_DIR}/image/deps ${ORVEK_LIBFDT_COPY})

# XZ Embedded includes "xz_config.h" from its own directory, so the decoder
# is compiled from a copy without the shipped one; ours is found instead.
set(ORVEK_UNXZ_COPY ${CMAKE_BINARY_DIR}/deps/unxz)
file(MAKE_DIRECTORY ${ORVEK_UNXZ_COPY})
foreach(f xz.h xz_private.h xz_stream.h xz_lzma2.h xz_dec_stream.c xz_dec_lzma2.c xz_dec_bcj.c)
  configure_file(${ORVEK_UNXZ_DIR}/${f} ${ORVEK_UNXZ_COPY}/${f} COPYONLY)
endforeach()
add_library(orvek_xz STATIC
  ${ORVEK_UNXZ_COPY}/xz_dec_stream.c ${ORVEK_UNXZ_COPY}/xz_dec_lzma2.c ${ORVEK_UNXZ_COPY}/xz_dec_bcj.c)
target_include_directories(orvek_xz PUBLIC ${ORVEK_UNXZ_COPY} ${CMAKE_SOURCE_DIR}/image/deps)
