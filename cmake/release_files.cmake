# Writes the release files of one built qorctl (run with cmake -P):
#   BIN          the built executable
#   STRIP        the strip program
#   OUT_DIR      where the files go
#   BASE_URL     the address the files are published under
#   SIGNING_KEY  the release private key (Ed25519, PEM), read where it is kept
#   PUBLIC_KEY   the matching public key, the one compiled into BIN
#   OPENSSL      the openssl program that signs
# Produces OUT_DIR/qorctl-linux-amd64 (stripped), its .sha256 in sha256sum's
# format, qorctl-latest.json (the manifest `qorctl update` reads: version,
# creation time in UTC, size in bytes, address and SHA-256 of the binary) and
# qorctl-latest.json.sig, the 64-byte Ed25519 signature over the manifest's
# bytes exactly as written. The version is the one the executable itself
# reports, so the manifest can never name another, and it must be a build
# identity v<major>.<minor>.<patch>-<n>-g<hash>, the form updates are ordered
# by. This is the only writer of the manifest. Nothing lands in OUT_DIR
# unless every check passed and the signature verifies with the public key
# the executable carries.
cmake_minimum_required(VERSION 3.25)
foreach(v BIN STRIP OUT_DIR BASE_URL)
  if(NOT DEFINED ${v} OR "${${v}}" STREQUAL "")
    message(FATAL_ERROR "release: ${v} not set")
  endif()
endforeach()
if(NOT DEFINED SIGNING_KEY OR SIGNING_KEY STREQUAL "")
  message(FATAL_ERROR "release: no signing key; give the release private key (Ed25519, PEM) by path: "
                      "make release RELEASE_KEY=/path/to/qor-release.pem (CMake: QOR_RELEASE_SIGNING_KEY)")
endif()
if(NOT DEFINED PUBLIC_KEY OR PUBLIC_KEY STREQUAL "")
  message(FATAL_ERROR "release: the build carries no update public key, so it could never update itself; "
                      "make release RELEASE_PUBLIC_KEY=/path/to/qor-release.pub.pem (CMake: QOR_UPDATE_PUBLIC_KEY)")
endif()
if(NOT DEFINED OPENSSL OR OPENSSL STREQUAL "" OR NOT EXISTS "${OPENSSL}")
  message(FATAL_ERROR "release: openssl not found (scripts/deps installs it)")
endif()
foreach(k SIGNING_KEY PUBLIC_KEY)
  if(NOT EXISTS "${${k}}")
    message(FATAL_ERROR "release: ${k} ${${k}} not found")
  endif()
endforeach()
set(name qorctl-linux-amd64)

execute_process(COMMAND ${BIN} version OUTPUT_VARIABLE out RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out MATCHES "^qorctl ([^ \n]+) ")
  message(FATAL_ERROR "release: ${BIN} version failed (${rc}): ${out}${err}")
endif()
set(version "${CMAKE_MATCH_1}")
# Clients install only a version newer than theirs by these numbers; the
# text goes into JSON as it is, and only plain characters pass.
if(NOT version MATCHES "^v[0-9]+\\.[0-9]+\\.[0-9]+(-[0-9]+-g[0-9a-z]+)?$")
  message(FATAL_ERROR "release: version '${version}' is not a release build identity "
                      "v<major>.<minor>.<patch>-<n>-g<hash> (tag the commit vX.Y.Z)")
endif()
string(REGEX REPLACE "/+$" "" base "${BASE_URL}")
if(NOT base MATCHES "^https://[A-Za-z0-9.:_~%/+-]+$")
  message(FATAL_ERROR "release: BASE_URL must be an https address without quotes, spaces or query: '${BASE_URL}'")
endif()

# Work files next to the results; every one goes on any failure.
file(MAKE_DIRECTORY ${OUT_DIR})
set(tmp_bin ${OUT_DIR}/.${name}.tmp)
set(tmp_sum ${OUT_DIR}/.${name}.sha256.tmp)
set(tmp_manifest ${OUT_DIR}/.qorctl-latest.json.tmp)
set(tmp_sig ${OUT_DIR}/.qorctl-latest.json.sig.tmp)
macro(release_fail)
  file(REMOVE ${tmp_bin} ${tmp_sum} ${tmp_manifest} ${tmp_sig})
  message(FATAL_ERROR ${ARGN})
endmacro()

execute_process(COMMAND ${STRIP} --strip-all -o ${tmp_bin} ${BIN} RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  release_fail("release: strip failed: ${err}")
endif()

# The executable must trust the key its successors will be signed with.
file(READ "${PUBLIC_KEY}" pub)
string(REGEX MATCH "MCowBQYDK2VwAyEA[A-Za-z0-9+/]+=" pub_b64 "${pub}")
file(STRINGS ${tmp_bin} carried REGEX "^MCowBQYDK2VwAyEA[A-Za-z0-9+/]+=$")
if(pub_b64 STREQUAL "" OR NOT pub_b64 IN_LIST carried)
  release_fail("release: ${BIN} does not carry the public key ${PUBLIC_KEY}, "
               "build it with QOR_UPDATE_PUBLIC_KEY set to that file")
endif()

file(CHMOD ${tmp_bin} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
file(SHA256 ${tmp_bin} sum)
file(WRITE ${tmp_sum} "${sum}  ${name}\n")
file(SIZE ${tmp_bin} bin_size)
# Clients refuse a manifest older than the newest they have accepted.
string(TIMESTAMP created "%Y-%m-%dT%H:%M:%SZ" UTC)
file(WRITE ${tmp_manifest}
     "{\"version\": \"${version}\", \"created\": \"${created}\", \"size\": ${bin_size}, "
     "\"url\": \"${base}/${name}\", \"sha256\": \"${sum}\"}\n")

# Signed with the private key where it is kept (openssl asks for its
# passphrase, if it has one), then checked with the public key.
execute_process(COMMAND ${OPENSSL} pkeyutl -sign -rawin -inkey ${SIGNING_KEY} -in ${tmp_manifest} -out ${tmp_sig}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  release_fail("release: signing the manifest with ${SIGNING_KEY} failed: ${err}")
endif()
file(SIZE ${tmp_sig} sig_size)
execute_process(COMMAND ${OPENSSL} pkeyutl -verify -pubin -inkey ${PUBLIC_KEY} -rawin -in ${tmp_manifest}
                        -sigfile ${tmp_sig}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT sig_size EQUAL 64)
  release_fail("release: the signature made with ${SIGNING_KEY} does not verify with ${PUBLIC_KEY} "
               "(not one key pair, or not Ed25519): ${out}${err}")
endif()

# Into place only now that every check passed; the manifest last.
file(RENAME ${tmp_bin} ${OUT_DIR}/${name})
file(RENAME ${tmp_sum} ${OUT_DIR}/${name}.sha256)
file(RENAME ${tmp_sig} ${OUT_DIR}/qorctl-latest.json.sig)
file(RENAME ${tmp_manifest} ${OUT_DIR}/qorctl-latest.json)
file(SIZE ${OUT_DIR}/${name} size)
message(STATUS "release ${version}: ${OUT_DIR}/${name} (${size} bytes, sha256 ${sum}), manifest signed")
