# Paths a test program needs (the binary under test, its data, peers) reach it
# through one generated file per program instead of -D strings on every
# compile line: the compile lines then hold no absolute path, and ccache
# serves a clone in another folder from the same cache.
#
#   qor_test_paths(<target> NAME VALUE [NAME VALUE ...])
#
# makes NAME a macro for the VALUE (generator expressions allowed) in the
# target's files; may be called more than once for a target. A library of
# test code uses the macros through qor_test_paths_use(<target> NAME...): the
# program it is linked into carries the table.
# qor_test_paths_generate() writes the tables, once, after every call.
function(qor_test_paths target)
  set(pairs "${ARGN}")
  while(pairs)
    list(POP_FRONT pairs name value)
    target_compile_definitions(${target} PRIVATE "${name}=::qor::testing::BuildPath(\"${name}\")")
    set_property(TARGET ${target} APPEND PROPERTY QOR_BUILD_PATHS "  if (std::strcmp(name, \"${name}\") == 0) return \"${value}\"@SEMICOLON@\n")
  endwhile()
  get_property(known GLOBAL PROPERTY QOR_BUILD_PATH_TARGETS)
  if(NOT target IN_LIST known)
    set_property(GLOBAL APPEND PROPERTY QOR_BUILD_PATH_TARGETS ${target})
    set(out ${CMAKE_BINARY_DIR}/generated/${target}_paths.cpp)
    target_sources(${target} PRIVATE ${out})
    target_compile_options(${target} PRIVATE -include ${CMAKE_SOURCE_DIR}/tests/fakes/build_paths.hpp)
  endif()
endfunction()

function(qor_test_paths_use target)
  foreach(name IN LISTS ARGN)
    target_compile_definitions(${target} PRIVATE "${name}=::qor::testing::BuildPath(\"${name}\")")
  endforeach()
  target_compile_options(${target} PRIVATE -include ${CMAKE_SOURCE_DIR}/tests/fakes/build_paths.hpp)
endfunction()

function(qor_test_paths_generate)
  get_property(targets GLOBAL PROPERTY QOR_BUILD_PATH_TARGETS)
  foreach(t IN LISTS targets)
    get_property(lines TARGET ${t} PROPERTY QOR_BUILD_PATHS)
    string(REPLACE ";" "" lines "${lines}")
    string(REPLACE "@SEMICOLON@" ";" lines "${lines}")
    file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/generated/${t}_paths.cpp
         CONTENT "// Generated: where the build put what ${t} needs.\n#include <cstring>\n\nnamespace qor::testing {\n\nconst char* BuildPath(const char* name) {\n${lines}  return nullptr;\n}\n\n}  // namespace qor::testing\n")
  endforeach()
endfunction()
