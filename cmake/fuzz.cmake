# libFuzzer targets (fuzz/*.cpp), built only when QOR_FUZZ is on, with clang,
# in a build directory of their own (fuzz/run.sh makes build-fuzz):
#   CXX=clang++-16 cmake -S . -B build-fuzz -DQOR_FUZZ=ON -DBUILD_TESTING=OFF
# Every project library is compiled with the same sanitizers and coverage
# instrumentation as the targets, so the fuzzer sees inside them.
option(QOR_FUZZ "Build the libFuzzer targets (needs clang)" OFF)
if(NOT QOR_FUZZ)
  return()
endif()
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "QOR_FUZZ needs clang (CXX=clang++-16), not ${CMAKE_CXX_COMPILER_ID}")
endif()

set(QOR_FUZZ_SANITIZERS "address,undefined" CACHE STRING "Sanitizers of the fuzz build")
set(_qor_fuzz_flags -fsanitize=${QOR_FUZZ_SANITIZERS} -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g)
# clang before 19 announces C++20 concepts as incomplete, which hides
# std::expected in GNU libstdc++; clang 16 and later implement what it needs.
if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
  list(APPEND _qor_fuzz_flags -D__cpp_concepts=202002L -Wno-macro-redefined -Wno-builtin-macro-redefined)
endif()
set(_qor_fuzz_libs base net config ui platform docker systemd compose service wizard setup runner backup support selfupdate)
foreach(m IN LISTS _qor_fuzz_libs)
  get_target_property(_type qor_${m} TYPE)
  if(_type STREQUAL "STATIC_LIBRARY")
    target_compile_options(qor_${m} PRIVATE ${_qor_fuzz_flags} -fsanitize=fuzzer-no-link)
  endif()
endforeach()

# One executable per target, named fuzz_<file>, with its seed corpus in
# fuzz/corpus/<file>/.
set(QOR_FUZZ_TARGETS config_reader yaml_roundtrip url_parser archive_reader ps_parser os_release update_manifest)
foreach(t IN LISTS QOR_FUZZ_TARGETS)
  add_executable(fuzz_${t} ${CMAKE_SOURCE_DIR}/fuzz/${t}.cpp)
  target_include_directories(fuzz_${t} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/fuzz)
  target_compile_options(fuzz_${t} PRIVATE ${_qor_fuzz_flags} -fsanitize=fuzzer)
  target_link_options(fuzz_${t} PRIVATE -fsanitize=fuzzer,${QOR_FUZZ_SANITIZERS})
endforeach()
target_link_libraries(fuzz_config_reader PRIVATE qor_config)
target_link_libraries(fuzz_yaml_roundtrip PRIVATE qor_config)
target_link_libraries(fuzz_url_parser PRIVATE qor_config)
target_link_libraries(fuzz_archive_reader PRIVATE qor_backup)
target_link_libraries(fuzz_ps_parser PRIVATE qor_docker)
target_link_libraries(fuzz_os_release PRIVATE qor_platform)
target_link_libraries(fuzz_update_manifest PRIVATE qor_selfupdate)
add_custom_target(fuzz_all)
foreach(t IN LISTS QOR_FUZZ_TARGETS)
  add_dependencies(fuzz_all fuzz_${t})
endforeach()
