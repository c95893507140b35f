# The image build. The program is compiled once into liborvek_program.a;
# `./orvek build` then compresses a payload and links it per payload with
# image/orvek.ld (tools/orvek_cli/build.py), so images are cheap to vary.
#
# Code runs at any address with no relocations: -fPIE with every
# declaration hidden (image/visibility.h). A32 only, ARMv4 baseline (the
# oldest cores of the processor table; no BX), soft float, no libgcc (its
# multilib uses BX), no unwind tables, no static constructors.
set(ORVEK_IMAGE_FLAGS
  -marm -march=armv4 -mfloat-abi=soft -mno-unaligned-access
  -ffreestanding -nostdlib -fPIE -fno-plt
  -fno-unwind-tables -fno-asynchronous-unwind-tables -fno-stack-protector
  -fno-zero-initialized-in-bss -ffunction-sections -fdata-sections
  -fno-common -Os -g -Wall
  -include ${CMAKE_SOURCE_DIR}/image/visibility.h)
set(ORVEK_IMAGE_CXX_FLAGS -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit
  -std=c++20)

add_compile_definitions(ORVEK_IMAGE)
add_compile_options(
  "$<$<COMPILE_LANGUAGE:C,CXX>:${ORVEK_IMAGE_FLAGS}>"
  "$<$<COMPILE_LANGUAGE:CXX>:${ORVEK_IMAGE_CXX_FLAGS}>"
  "$<$<COMPILE_LANGUAGE:ASM>:-marm;-mfloat-abi=soft;-g>")

include(${CMAKE_SOURCE_DIR}/cmake/deps.cmake)

file(GLOB ORVEK_PROGRAM_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/image/*.S
  ${CMAKE_SOURCE_DIR}/boot/*.S ${CMAKE_SOURCE_DIR}/boot/*.cc
  ${CMAKE_SOURCE_DIR}/boot/cpu/*.S ${CMAKE_SOURCE_DIR}/boot/cpu/*.cc
  ${CMAKE_SOURCE_DIR}/decompress/*.cc
  ${CMAKE_SOURCE_DIR}/uefi/*.cc)
include(${CMAKE_SOURCE_DIR}/runtime/runtime.cmake)
add_library(orvek_program STATIC ${ORVEK_PROGRAM_SOURCES} ${ORVEK_RUNTIME_SOURCES})
target_include_directories(orvek_program PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(orvek_program PUBLIC orvek_libfdt orvek_xz)

# The linker script, preprocessed for the constants of image/layout.h.
set(ORVEK_LDS ${CMAKE_BINARY_DIR}/orvek.ld)
add_custom_command(OUTPUT ${ORVEK_LDS}
  COMMAND ${CMAKE_C_COMPILER} -E -P -x c -undef -I${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/image/orvek.ld -o ${ORVEK_LDS}
  DEPENDS ${CMAKE_SOURCE_DIR}/image/orvek.ld ${CMAKE_SOURCE_DIR}/image/layout.h)

# A tiny stand-in payload until the demo payload is built here: prints one
# line on virt's PL011 and powers off through PSCI.
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/standin.bin
  COMMAND ${CMAKE_C_COMPILER} -marm -nostdlib -Wl,-Ttext=0 -Wl,--build-id=none
          ${CMAKE_SOURCE_DIR}/image/standin/payload.S -o ${CMAKE_BINARY_DIR}/standin.elf
  COMMAND ${CMAKE_OBJCOPY} -O binary ${CMAKE_BINARY_DIR}/standin.elf ${CMAKE_BINARY_DIR}/standin.bin
  DEPENDS ${CMAKE_SOURCE_DIR}/image/standin/payload.S)

add_custom_target(orvek_link_inputs ALL DEPENDS ${ORVEK_LDS} ${CMAKE_BINARY_DIR}/standin.bin orvek_program)

# What build.py needs to link an image around a payload.
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/link.json CONTENT "{
  \"linker\": \"${CMAKE_LINKER}\",
  \"assembler\": \"${CMAKE_C_COMPILER}\",
  \"objcopy\": \"${CMAKE_OBJCOPY}\",
  \"script\": \"${ORVEK_LDS}\",
  \"archives\": [\"$<TARGET_FILE:orvek_program>\", \"$<TARGET_FILE:orvek_libfdt>\", \"$<TARGET_FILE:orvek_xz>\"],
  \"standin\": \"${CMAKE_BINARY_DIR}/standin.bin\",
  \"demo\": \"${CMAKE_BINARY_DIR}/payload/demo.bin\"
}
")

if(EXISTS ${CMAKE_SOURCE_DIR}/payload/CMakeLists.txt)
  add_subdirectory(payload)
endif()
