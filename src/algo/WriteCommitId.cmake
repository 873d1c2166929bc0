# Writes the commit id header, touching it only when the id changes so that
# an unchanged tree rebuilds nothing. Run at every build (cmake -P) with
# SOURCE_DIR and OUTPUT set. Outside a git tree the id is 40 zeros.
set(_id "0000000000000000000000000000000000000000")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} -c safe.directory=* -C ${SOURCE_DIR} rev-parse --verify HEAD
    OUTPUT_VARIABLE _head RESULT_VARIABLE _rc ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(_rc EQUAL 0 AND _head MATCHES "^[0-9a-f]+$")
    string(LENGTH "${_head}" _len)
    if(_len EQUAL 40)
      set(_id "${_head}")
    endif()
  endif()
endif()
set(_text "#pragma once\n#define QOMOD_COMMIT_ID \"${_id}\"\n")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} _old)
else()
  set(_old "")
endif()
if(NOT _old STREQUAL _text)
  file(WRITE ${OUTPUT} "${_text}")
endif()
