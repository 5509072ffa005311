# One portable executable and its release files.
#
# qorctl is linked fully static (C and C++ runtimes, YAML, archives and
# compression, TLS) so that the same file runs on every supported host
# whatever its libraries. The everyday build is static too: the tests run the
# very binary an operator gets. QOR_STATIC=OFF gives a dynamic build for
# debugging tools that want one.
#
#   make release    dist/qorctl-linux-amd64 (stripped), its .sha256 and the
#                   update manifest dist/qorctl-latest.json
#
# Settings: QOR_UPDATE_MANIFEST_URL (where `qorctl update` looks),
# QOR_RELEASE_BASE_URL (where the release files are published; defaults to
# the manifest's folder).

option(QOR_STATIC "Link qorctl as one static executable" ON)
# The sanitizer runtimes load through the dynamic loader: a sanitized build is
# a dynamic one, and the release tests (which need the static binary) stay out.
if(QOR_SANITIZE)
  set(QOR_STATIC OFF)
endif()
set(QOR_UPDATE_MANIFEST_URL "https://downloads.qor-platform.example/qorctl-latest.json"
    CACHE STRING "Address of the update manifest compiled into qorctl")
string(REGEX REPLACE "/[^/]*$" "" _qor_default_base "${QOR_UPDATE_MANIFEST_URL}")
set(QOR_RELEASE_BASE_URL "${_qor_default_base}" CACHE STRING "Address the release files are published under")
if(NOT QOR_UPDATE_MANIFEST_URL MATCHES "^https://[^/]+/.*qorctl-latest\\.json$")
  message(FATAL_ERROR "QOR_UPDATE_MANIFEST_URL must be an https address ending in /qorctl-latest.json")
endif()
target_compile_definitions(qor_selfupdate PUBLIC "QOR_UPDATE_MANIFEST_URL=\"${QOR_UPDATE_MANIFEST_URL}\"")

# HTTPS client: cpp-httplib's single header on OpenSSL, carried in the tree
# (Debian packages it only as a shared library).
target_include_directories(qor_selfupdate SYSTEM PRIVATE ${CMAKE_SOURCE_DIR}/third_party/cpp-httplib)
target_link_libraries(qor_selfupdate PUBLIC OpenSSL::SSL OpenSSL::Crypto)

# ---------------------------------------------------------------------------
# Static archives in place of the shared libraries found above.
function(qor_static_archive target)
  cmake_parse_arguments(S "" "" "ARCHIVES" ${ARGN})
  set(paths)
  foreach(a IN LISTS S_ARCHIVES)
    find_library(QOR_STATIC_${a} NAMES lib${a}.a)
    if(NOT QOR_STATIC_${a})
      message(FATAL_ERROR "static archive lib${a}.a not found (scripts/deps installs it)")
    endif()
    list(APPEND paths ${QOR_STATIC_${a}})
  endforeach()
  list(POP_FRONT paths main)
  get_target_property(configs ${target} IMPORTED_CONFIGURATIONS)
  set_property(TARGET ${target} PROPERTY IMPORTED_LOCATION ${main})
  if(configs)
    foreach(c IN LISTS configs)
      set_property(TARGET ${target} PROPERTY IMPORTED_LOCATION_${c} ${main})
      set_property(TARGET ${target} PROPERTY IMPORTED_SONAME_${c})
    endforeach()
  endif()
  if(paths)
    set_property(TARGET ${target} APPEND PROPERTY INTERFACE_LINK_LIBRARIES ${paths})
  endif()
endfunction()

if(QOR_STATIC)
  qor_static_archive(yaml-cpp ARCHIVES yaml-cpp)
  qor_static_archive(OpenSSL::SSL ARCHIVES ssl)
  qor_static_archive(OpenSSL::Crypto ARCHIVES crypto)
  # Only the tar reader is referenced, so only those members of libarchive
  # (and zlib under them) are linked in; the backups' own gzip uses zlib.
  qor_static_archive(LibArchive::LibArchive ARCHIVES archive z)
  qor_static_archive(ZLIB::ZLIB ARCHIVES z)
  target_link_options(qorctl PRIVATE -static)
endif()

# ---------------------------------------------------------------------------
# Release files.
set(QOR_DIST_DIR ${CMAKE_SOURCE_DIR}/dist CACHE PATH "Where make release writes its files")
add_custom_target(release
  COMMAND ${CMAKE_COMMAND} -DBIN=$<TARGET_FILE:qorctl> -DSTRIP=${CMAKE_STRIP} -DOUT_DIR=${QOR_DIST_DIR}
          -DBASE_URL=${QOR_RELEASE_BASE_URL} -P ${CMAKE_SOURCE_DIR}/cmake/release_files.cmake
  DEPENDS qorctl
  COMMENT "Release files in ${QOR_DIST_DIR}"
  VERBATIM)

# ---------------------------------------------------------------------------
# Tests of the release: two builds that differ only in their version (for the
# update round trip), and the Debian root file system runs.
if(BUILD_TESTING AND QOR_STATIC)
  function(qor_release_variant name version)
    set(src ${CMAKE_BINARY_DIR}/generated/${name}_build_info.cpp)
    file(WRITE ${src} "// Generated. The build identity of a release test build.\nnamespace qor::build {\n"
         "extern const char* const kVersion;\nextern const char* const kCommit;\n"
         "const char* const kVersion = \"${version}\";\nconst char* const kCommit = \"0000000\";\n}\n")
    # This object defines the identity, so the library's own is not linked.
    add_executable(${name} ${CMAKE_SOURCE_DIR}/src/main.cpp ${src})
    target_link_libraries(${name} PRIVATE qor_cmd)
    if(QOR_STATIC)
      target_link_options(${name} PRIVATE -static)
    endif()
  endfunction()
  qor_release_variant(qorctl_release_old "v1.0.0-0-gold0000")
  qor_release_variant(qorctl_release_new "v1.1.0-0-gnew0000")

  file(GLOB rsrcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/release/*.cpp)
endif()
if(BUILD_TESTING AND QOR_STATIC AND rsrcs)
  add_executable(test_release ${rsrcs})
  target_link_libraries(test_release PRIVATE qor_fakes qor_cmd GTest::gtest_main)
  add_dependencies(test_release qorctl qorctl_release_old qorctl_release_new)
  target_compile_definitions(test_release PRIVATE
    QORCTL_BIN="$<TARGET_FILE:qorctl>"
    QOR_RELEASE_OLD="$<TARGET_FILE:qorctl_release_old>"
    QOR_RELEASE_NEW="$<TARGET_FILE:qorctl_release_new>"
    QOR_STRIP="${CMAKE_STRIP}"
    QOR_CMAKE="${CMAKE_COMMAND}"
    QOR_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    QOR_TEST_DATA="${CMAKE_SOURCE_DIR}/tests/release")
  # The Debian roots are made once per machine (minutes the first time).
  gtest_discover_tests(test_release DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 1800 RUN_SERIAL TRUE)
endif()
