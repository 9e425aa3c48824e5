# Copies the public headers into OUTPUT_DIR/diskcache/, as they are installed: every header that
# diskcache/diskcache.h (what a host calls), diskcache/diskcacheFiles.h and
# diskcache/diskcacheRootLock.h (what the tools call) reach through quoted includes, with
# "platform/X" and "support/X" includes rewritten to "diskcache/platform/X" and
# "diskcache/support/X". A header is looked for in SOURCE_DIR, then in OUTPUT_DIR (where the
# build writes the generated ones, such as diskcacheVersion.h). A copy is rewritten only when
# its text changes, and copies of headers no longer reached are removed. Touches STAMP at the end.
#
#   cmake -DSOURCE_DIR=... -DOUTPUT_DIR=... -DSTAMP=... -P cmake/stagePublicHeaders.cmake
cmake_minimum_required(VERSION 3.16)

set(roots diskcache/diskcache.h diskcache/diskcacheFiles.h diskcache/diskcacheRootLock.h)

set(pending ${roots})
set(done "")
while(pending)
  list(POP_FRONT pending name)
  if(name IN_LIST done)
    continue()
  endif()
  list(APPEND done ${name})

  if(EXISTS "${SOURCE_DIR}/${name}")
    set(from "${SOURCE_DIR}/${name}")
  elseif(EXISTS "${OUTPUT_DIR}/${name}")
    set(from "${OUTPUT_DIR}/${name}")
  else()
    message(FATAL_ERROR "public header ${name} not found in ${SOURCE_DIR} or ${OUTPUT_DIR}")
  endif()
  file(READ "${from}" text)

  # Quoted includes are the project's own; each must name a folder of the library.
  string(REGEX MATCHALL "#include \"[^\"]+\"" includes "${text}")
  foreach(line ${includes})
    string(REGEX REPLACE "#include \"([^\"]+)\"" "\\1" included "${line}")
    if(NOT included MATCHES "^(diskcache|platform|support)/[A-Za-z0-9_]+\\.h$")
      message(FATAL_ERROR "${from}: public headers include only diskcache/, platform/ and "
        "support/ headers, not \"${included}\"")
    endif()
    list(APPEND pending ${included})
  endforeach()
  string(REGEX REPLACE "#include \"(platform|support)/" "#include \"diskcache/\\1/" text "${text}")

  # Where the copy goes: diskcache/X stays, platform/X becomes diskcache/platform/X.
  if(name MATCHES "^diskcache/")
    set(to "${OUTPUT_DIR}/${name}")
  else()
    set(to "${OUTPUT_DIR}/diskcache/${name}")
  endif()
  list(APPEND staged "${to}")
  if(NOT from STREQUAL to)
    set(old "")
    if(EXISTS "${to}")
      file(READ "${to}" old)
    endif()
    if(NOT old STREQUAL text)
      file(WRITE "${to}" "${text}")
    endif()
  endif()
endwhile()

file(GLOB_RECURSE present "${OUTPUT_DIR}/diskcache/*")
foreach(file ${present})
  if(NOT file IN_LIST staged)
    file(REMOVE "${file}")
  endif()
endforeach()
file(TOUCH "${STAMP}")
