# The runtime's sources for the image build. include() this from the file
# that defines the image target (source properties are per directory) and add
# ${ORVEK_RUNTIME_SOURCES} to it.
set(ORVEK_RUNTIME_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/string.cc
  ${CMAKE_CURRENT_LIST_DIR}/divide.cc
  ${CMAKE_CURRENT_LIST_DIR}/divide_aeabi.S
  ${CMAKE_CURRENT_LIST_DIR}/bits.cc
  ${CMAKE_CURRENT_LIST_DIR}/char_class.cc
  ${CMAKE_CURRENT_LIST_DIR}/number.cc
  ${CMAKE_CURRENT_LIST_DIR}/print.cc
)
# The string routines must not be turned back into calls to themselves.
set_source_files_properties(${ORVEK_RUNTIME_SOURCES} PROPERTIES
  COMPILE_OPTIONS "-ffreestanding;-fno-builtin;-fno-tree-loop-distribute-patterns")
