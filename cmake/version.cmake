# Build identity: "<tag>-<n>-g<hash>" and the abbreviated hash, from git when
# the tree is a git checkout, placeholders otherwise.
set(version "v0.0.0-0-g0000000")
set(commit "0000000")
execute_process(COMMAND git -C ${REPO} rev-parse --short=7 HEAD
  OUTPUT_VARIABLE h RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(rc EQUAL 0 AND h)
  set(commit "${h}")
  execute_process(COMMAND git -C ${REPO} describe --tags --long --abbrev=7
    OUTPUT_VARIABLE d RESULT_VARIABLE rc2 OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc2 EQUAL 0 AND d)
    set(version "${d}")
  else()
    execute_process(COMMAND git -C ${REPO} rev-list --count HEAD
      OUTPUT_VARIABLE cnt OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(NOT cnt)
      set(cnt 0)
    endif()
    set(version "v0.0.0-${cnt}-g${h}")
  endif()
endif()
set(out "// Generated at build time. Do not edit.\nnamespace qor::build {\nextern const char* const kVersion;\nextern const char* const kCommit;\nconst char* const kVersion = \"${version}\";\nconst char* const kCommit = \"${commit}\";\n}\n")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
  if(old STREQUAL out)
    return()
  endif()
endif()
file(WRITE ${OUT} "${out}")
