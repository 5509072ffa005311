# Writes the release files of one built qorctl (run with cmake -P):
#   BIN       the built executable
#   STRIP     the strip program
#   OUT_DIR   where the files go
#   BASE_URL  the address the files are published under
# Produces OUT_DIR/qorctl-linux-amd64 (stripped), its .sha256 in sha256sum's
# format and qorctl-latest.json, the manifest `qorctl update` reads. The
# version is the one the executable itself reports, so the manifest can never
# name another. This is the only writer of the manifest.
foreach(v BIN STRIP OUT_DIR BASE_URL)
  if(NOT DEFINED ${v} OR "${${v}}" STREQUAL "")
    message(FATAL_ERROR "release: ${v} not set")
  endif()
endforeach()
set(name qorctl-linux-amd64)

execute_process(COMMAND ${BIN} version OUTPUT_VARIABLE out RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out MATCHES "^qorctl ([^ \n]+) ")
  message(FATAL_ERROR "release: ${BIN} version failed (${rc}): ${out}${err}")
endif()
set(version "${CMAKE_MATCH_1}")
# Both values go into JSON text as they are: only plain characters pass.
if(NOT version MATCHES "^[A-Za-z0-9._+-]+$")
  message(FATAL_ERROR "release: unexpected version text '${version}'")
endif()
string(REGEX REPLACE "/+$" "" base "${BASE_URL}")
if(NOT base MATCHES "^https://[A-Za-z0-9.:_~%/+-]+$")
  message(FATAL_ERROR "release: BASE_URL must be an https address without quotes, spaces or query: '${BASE_URL}'")
endif()

file(MAKE_DIRECTORY ${OUT_DIR})
set(tmp ${OUT_DIR}/.${name}.tmp)
execute_process(COMMAND ${STRIP} --strip-all -o ${tmp} ${BIN} RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  file(REMOVE ${tmp})
  message(FATAL_ERROR "release: strip failed: ${err}")
endif()
file(CHMOD ${tmp} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
file(RENAME ${tmp} ${OUT_DIR}/${name})
file(SHA256 ${OUT_DIR}/${name} sum)

file(WRITE ${OUT_DIR}/${name}.sha256.tmp "${sum}  ${name}\n")
file(RENAME ${OUT_DIR}/${name}.sha256.tmp ${OUT_DIR}/${name}.sha256)
file(WRITE ${OUT_DIR}/qorctl-latest.json.tmp
     "{\"version\": \"${version}\", \"url\": \"${base}/${name}\", \"sha256\": \"${sum}\"}\n")
file(RENAME ${OUT_DIR}/qorctl-latest.json.tmp ${OUT_DIR}/qorctl-latest.json)
file(SIZE ${OUT_DIR}/${name} size)
message(STATUS "release ${version}: ${OUT_DIR}/${name} (${size} bytes, sha256 ${sum})")
