# One portable executable and its release files.
#
# qorctl is linked fully static (C and C++ runtimes, YAML, archives and
# compression, TLS) so that the same file runs on every supported host
# whatever its libraries. The everyday build is static too: the tests run the
# very binary an operator gets. QOR_STATIC=OFF gives a dynamic build for
# debugging tools that want one.
#
#   make release    dist/qorctl-linux-amd64 (stripped), its .sha256, the
#                   update manifest dist/qorctl-latest.json and its detached
#                   Ed25519 signature dist/qorctl-latest.json.sig
#
# Settings: QOR_UPDATE_MANIFEST_URL (where `qorctl update` looks),
# QOR_RELEASE_BASE_URL (where the release files are published; defaults to
# the manifest's folder), QOR_UPDATE_PUBLIC_KEY (the release public key, PEM,
# compiled in: `qorctl update` accepts only manifests it verifies; a build
# without one refuses every update), QOR_UPDATE_NEXT_PUBLIC_KEY (the key
# announced for the next key change, also accepted) and
# QOR_RELEASE_SIGNING_KEY (the release private key, PEM, read by
# `make release` only, from where it is kept offline; never copied into the
# tree or the build).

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

# ---------------------------------------------------------------------------
# The update signing key pair.
set(QOR_UPDATE_PUBLIC_KEY "" CACHE FILEPATH
    "Ed25519 public key (PEM) compiled into qorctl to verify update manifests; empty: updates are refused")
set(QOR_UPDATE_NEXT_PUBLIC_KEY "" CACHE FILEPATH
    "Ed25519 public key (PEM) of the next release key pair, also accepted for update manifests; empty: none")
set(QOR_RELEASE_SIGNING_KEY "" CACHE FILEPATH
    "Ed25519 private key (PEM) make release signs the update manifest with")
find_program(QOR_OPENSSL openssl)

include(${CMAKE_SOURCE_DIR}/cmake/update_key.cmake)
qor_update_key_source(${CMAKE_BINARY_DIR}/generated/update_key.cpp "${QOR_UPDATE_PUBLIC_KEY}"
                      "${QOR_UPDATE_NEXT_PUBLIC_KEY}")
target_sources(qor_selfupdate PRIVATE ${CMAKE_BINARY_DIR}/generated/update_key.cpp)
if(QOR_UPDATE_PUBLIC_KEY STREQUAL "")
  message(STATUS "qorctl: no QOR_UPDATE_PUBLIC_KEY, this build refuses every update")
endif()

# HTTPS client: cpp-httplib's single header on OpenSSL, carried in the tree
# (Debian packages it only as a shared library).
target_include_directories(qor_net SYSTEM PRIVATE ${CMAKE_SOURCE_DIR}/third_party/cpp-httplib)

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
          -DBASE_URL=${QOR_RELEASE_BASE_URL} -DSIGNING_KEY=${QOR_RELEASE_SIGNING_KEY}
          -DPUBLIC_KEY=${QOR_UPDATE_PUBLIC_KEY} -DOPENSSL=${QOR_OPENSSL}
          -P ${CMAKE_SOURCE_DIR}/cmake/release_files.cmake
  DEPENDS qorctl
  COMMENT "Release files in ${QOR_DIST_DIR}"
  VERBATIM)

# ---------------------------------------------------------------------------
# Test builds: qorctl with another build identity and other update keys.
# The tests sign with two key pairs made here (the current and the next
# key), once per build directory; the private halves never leave the build
# directory.
if(BUILD_TESTING)
  if(NOT QOR_OPENSSL)
    message(FATAL_ERROR "openssl not found (scripts/deps installs it); the update tests sign with it")
  endif()
  set(QOR_TEST_KEY_DIR ${CMAKE_BINARY_DIR}/test-keys)
  set(QOR_TEST_SIGNING_KEY ${QOR_TEST_KEY_DIR}/update.pem)
  set(QOR_TEST_PUBLIC_KEY ${QOR_TEST_KEY_DIR}/update.pub.pem)
  set(QOR_TEST_NEXT_SIGNING_KEY ${QOR_TEST_KEY_DIR}/update-next.pem)
  set(QOR_TEST_NEXT_PUBLIC_KEY ${QOR_TEST_KEY_DIR}/update-next.pub.pem)
  foreach(pair "${QOR_TEST_SIGNING_KEY};${QOR_TEST_PUBLIC_KEY}"
               "${QOR_TEST_NEXT_SIGNING_KEY};${QOR_TEST_NEXT_PUBLIC_KEY}")
    list(GET pair 0 private)
    list(GET pair 1 public)
    if(NOT EXISTS ${public})
      file(MAKE_DIRECTORY ${QOR_TEST_KEY_DIR})
      file(CHMOD ${QOR_TEST_KEY_DIR} DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
      execute_process(COMMAND ${QOR_OPENSSL} genpkey -algorithm ed25519 -out ${private}
                      RESULT_VARIABLE rc ERROR_VARIABLE err)
      if(rc EQUAL 0)
        execute_process(COMMAND ${QOR_OPENSSL} pkey -in ${private} -pubout -out ${public}
                        RESULT_VARIABLE rc ERROR_VARIABLE err)
      endif()
      if(NOT rc EQUAL 0)
        file(REMOVE ${private} ${public})
        message(FATAL_ERROR "test update key: openssl failed: ${err}")
      endif()
    endif()
  endforeach()

  # qorctl built with the update keys `KEY` and `NEXT_KEY` (empty: none) and,
  # when VERSION is given, that build identity instead of the library's.
  function(qor_test_build name)
    cmake_parse_arguments(V "" "VERSION;KEY;NEXT_KEY" "" ${ARGN})
    set(srcs ${CMAKE_SOURCE_DIR}/src/main.cpp ${CMAKE_BINARY_DIR}/generated/${name}_update_key.cpp)
    qor_update_key_source(${CMAKE_BINARY_DIR}/generated/${name}_update_key.cpp "${V_KEY}" "${V_NEXT_KEY}")
    if(V_VERSION)
      set(src ${CMAKE_BINARY_DIR}/generated/${name}_build_info.cpp)
      file(WRITE ${src} "// Generated. The build identity of a release test build.\nnamespace qor::build {\n"
           "extern const char* const kVersion;\nextern const char* const kCommit;\n"
           "const char* const kVersion = \"${V_VERSION}\";\nconst char* const kCommit = \"0000000\";\n}\n")
      list(APPEND srcs ${src})
    endif()
    # These objects define the identity and the key, so the library's own are
    # not linked.
    add_executable(${name} ${srcs})
    target_link_libraries(${name} PRIVATE qor_cmd)
    if(QOR_STATIC)
      target_link_options(${name} PRIVATE -static)
    endif()
  endfunction()

  # The key source script is tested on its own.
  if(TARGET test_selfupdate)
    qor_test_paths(test_selfupdate QOR_CMAKE ${CMAKE_COMMAND})
  endif()
  # The end-to-end update tests run a qorctl that trusts the test key, and
  # learn whether the everyday build carries a key of its own.
  if(TARGET test_e2e)
    qor_test_build(qorctl_e2e_signed KEY ${QOR_TEST_PUBLIC_KEY} NEXT_KEY ${QOR_TEST_NEXT_PUBLIC_KEY})
    add_dependencies(test_e2e qorctl_e2e_signed)
    if(QOR_UPDATE_PUBLIC_KEY STREQUAL "")
      set(_qor_has_key 0)
    else()
      set(_qor_has_key 1)
    endif()
    qor_test_paths(test_e2e
      QOR_E2E_SIGNED_BIN $<TARGET_FILE:qorctl_e2e_signed>
      QOR_TEST_SIGNING_KEY ${QOR_TEST_SIGNING_KEY}
      QOR_TEST_NEXT_SIGNING_KEY ${QOR_TEST_NEXT_SIGNING_KEY})
    target_compile_definitions(test_e2e PRIVATE QOR_MAIN_HAS_UPDATE_KEY=${_qor_has_key})
  endif()
endif()

# Tests of the release: two builds that differ only in their version (for the
# update round trip), and the Debian root file system runs.
if(BUILD_TESTING AND QOR_STATIC)
  qor_test_build(qorctl_release_old VERSION "v1.0.0-0-gold0000" KEY ${QOR_TEST_PUBLIC_KEY}
                 NEXT_KEY ${QOR_TEST_NEXT_PUBLIC_KEY})
  qor_test_build(qorctl_release_new VERSION "v1.1.0-0-gnew0000" KEY ${QOR_TEST_PUBLIC_KEY}
                 NEXT_KEY ${QOR_TEST_NEXT_PUBLIC_KEY})

  file(GLOB rsrcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/release/*.cpp)
endif()
if(BUILD_TESTING AND QOR_STATIC AND rsrcs)
  add_executable(test_release ${rsrcs})
  target_compile_options(test_release PRIVATE ${QOR_TEST_OPT})
  target_link_libraries(test_release PRIVATE qor_fakes qor_cmd GTest::gtest_main)
  add_dependencies(test_release qorctl qorctl_release_old qorctl_release_new)
  qor_test_paths(test_release
    QORCTL_BIN $<TARGET_FILE:qorctl>
    QOR_RELEASE_OLD $<TARGET_FILE:qorctl_release_old>
    QOR_RELEASE_NEW $<TARGET_FILE:qorctl_release_new>
    QOR_STRIP ${CMAKE_STRIP}
    QOR_CMAKE ${CMAKE_COMMAND}
    QOR_OPENSSL ${QOR_OPENSSL}
    QOR_TEST_SIGNING_KEY ${QOR_TEST_SIGNING_KEY}
    QOR_TEST_PUBLIC_KEY ${QOR_TEST_PUBLIC_KEY}
    QOR_TEST_NEXT_SIGNING_KEY ${QOR_TEST_NEXT_SIGNING_KEY}
    QOR_TEST_NEXT_PUBLIC_KEY ${QOR_TEST_NEXT_PUBLIC_KEY}
    QOR_MAIN_PUBLIC_KEY "${QOR_UPDATE_PUBLIC_KEY}"
    QOR_MAIN_NEXT_PUBLIC_KEY "${QOR_UPDATE_NEXT_PUBLIC_KEY}"
    QOR_SOURCE_DIR ${CMAKE_SOURCE_DIR}
    QOR_TEST_DATA ${CMAKE_SOURCE_DIR}/tests/release)
  # The Debian roots are made once per machine (minutes the first time).
  gtest_discover_tests(test_release DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 1800 RUN_SERIAL TRUE LABELS release)
endif()
