# Writes the header with the build id of the modules' identity record: the source revision
# (12 hexadecimal digits). Run at every build, so that the id follows the sources; the header is
# rewritten only when the id changes. BUILD_ID, when given, is taken as it is; a tree without git
# gets zeros.
#   cmake -DSOURCE_DIR=... -DOUTPUT=... [-DGIT=...] [-DBUILD_ID=...] -P NvBuildId.cmake
if(NOT BUILD_ID)
  if(GIT)
    execute_process(COMMAND ${GIT} rev-parse --short=12 HEAD
                    WORKING_DIRECTORY ${SOURCE_DIR}
                    OUTPUT_VARIABLE BUILD_ID OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE git_result ERROR_QUIET)
  endif()
  if(NOT git_result EQUAL 0 OR NOT BUILD_ID MATCHES "^[0-9a-f]+$")
    set(BUILD_ID "000000000000")
  endif()
endif()
set(content "// Generated at build time: the source revision of this build.\n#pragma once\n#define NV_BUILD_ID \"${BUILD_ID}\"\n")
set(old "")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL content)
  file(WRITE ${OUTPUT} "${content}")
endif()
