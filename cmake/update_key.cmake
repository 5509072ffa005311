# The update public key compiled into qorctl. Included by release.cmake; also
# runs on its own for the tests of what it accepts:
#   cmake -DKEY=/abs/key.pub.pem -DOUT=/abs/update_key.cpp -P cmake/update_key.cmake
# Writes `out`, a source that defines qor::build::kUpdatePublicKey as the
# Ed25519 public key in the PEM file `key` (an empty text when `key` is empty).
# Only that one definition lives in the file: an executable that brings its
# own (the test builds of release.cmake) keeps the library's copy out of
# the link.
function(qor_update_key_source out key)
  set(pem "")
  if(NOT key STREQUAL "")
    if(NOT IS_ABSOLUTE "${key}" OR NOT EXISTS "${key}")
      message(FATAL_ERROR "update public key '${key}' not found (an absolute path is needed)")
    endif()
    file(READ "${key}" text)
    string(REGEX REPLACE "[ \t\r\n]" "" flat "${text}")
    if(flat MATCHES "PRIVATE")
      message(FATAL_ERROR "${key} holds a private key; only the public key goes into a build "
                          "(openssl pkey -in PRIVATE.pem -pubout -out PUBLIC.pem)")
    endif()
    # An Ed25519 SubjectPublicKeyInfo is 44 bytes whose first 12 are fixed:
    # 60 base64 characters starting MCowBQYDK2VwAyEA.
    set(b64 "")
    if(flat MATCHES "^-----BEGINPUBLICKEY-----(MCowBQYDK2VwAyEA[A-Za-z0-9+/]+=)-----ENDPUBLICKEY-----$")
      set(b64 "${CMAKE_MATCH_1}")
    endif()
    string(LENGTH "${b64}" b64_len)
    if(NOT b64_len EQUAL 60)
      message(FATAL_ERROR "${key} is not one Ed25519 public key in PEM form "
                          "(openssl genpkey -algorithm ed25519 makes the pair)")
    endif()
    set(pem "-----BEGIN PUBLIC KEY-----\\n${b64}\\n-----END PUBLIC KEY-----\\n")
    if(NOT CMAKE_SCRIPT_MODE_FILE)
      set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${key}")
    endif()
  endif()
  string(CONCAT content "// Generated. The release public key of update manifests.\nnamespace qor::build {\n"
              "extern const char* const kUpdatePublicKey;\nconst char* const kUpdatePublicKey = \"${pem}\";\n}\n")
  if(EXISTS "${out}")
    file(READ "${out}" old)
    if(old STREQUAL content)
      return()
    endif()
  endif()
  file(WRITE "${out}" "${content}")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND DEFINED OUT)
  qor_update_key_source("${OUT}" "${KEY}")
endif()
