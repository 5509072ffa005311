# The update public keys compiled into qorctl. Included by release.cmake; also
# runs on its own for the tests of what it accepts:
#   cmake -DKEY=/abs/key.pub.pem [-DNEXT_KEY=/abs/next.pub.pem] -DOUT=/abs/update_key.cpp -P cmake/update_key.cmake
# Writes `out`, a source that defines qor::build::kUpdatePublicKey as the
# Ed25519 public key in the PEM file `key` and qor::build::kUpdateNextPublicKey
# as the one in `next_key`, the key announced for the next key change (each
# an empty text when its file is not given). Only those definitions live in
# the file: an executable that brings its own (the test builds of
# release.cmake) keeps the library's copy out of the link.

# The PEM text of the one Ed25519 public key in `key`, in `var`.
function(qor_update_key_pem var key)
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
  if(NOT CMAKE_SCRIPT_MODE_FILE)
    set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${key}")
  endif()
  set(${var} "-----BEGIN PUBLIC KEY-----\\n${b64}\\n-----END PUBLIC KEY-----\\n" PARENT_SCOPE)
endfunction()

function(qor_update_key_source out key next_key)
  set(pem "")
  set(next_pem "")
  if(NOT key STREQUAL "")
    qor_update_key_pem(pem "${key}")
  endif()
  if(NOT next_key STREQUAL "")
    if(key STREQUAL "")
      message(FATAL_ERROR "a next update key (${next_key}) needs a current one")
    endif()
    qor_update_key_pem(next_pem "${next_key}")
    if(next_pem STREQUAL pem)
      message(FATAL_ERROR "the next update key ${next_key} is the current key itself; "
                          "the next key is the pair that will sign after a key change")
    endif()
  endif()
  string(CONCAT content "// Generated. The release public keys of update manifests.\nnamespace qor::build {\n"
              "extern const char* const kUpdatePublicKey;\nextern const char* const kUpdateNextPublicKey;\n"
              "const char* const kUpdatePublicKey = \"${pem}\";\n"
              "const char* const kUpdateNextPublicKey = \"${next_pem}\";\n}\n")
  if(EXISTS "${out}")
    file(READ "${out}" old)
    if(old STREQUAL content)
      return()
    endif()
  endif()
  file(WRITE "${out}" "${content}")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND DEFINED OUT)
  if(NOT DEFINED NEXT_KEY)
    set(NEXT_KEY "")
  endif()
  qor_update_key_source("${OUT}" "${KEY}" "${NEXT_KEY}")
endif()
