# cmake -DLIB=<libvistrel.so> -DREADELF=<readelf> -DADDR2LINE=<addr2line> -DNM=<nm> -DDEBUG_INFO=<full|lines|none>
#       -P check_split_debug.cmake
#
# The loaded object carries no debug information but names its debug file
# (.gnu_debuglink); the file beside it holds the information, and a
# backtrace tool finds a function's source line through the link.
foreach(var LIB READELF ADDR2LINE NM DEBUG_INFO)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "check_split_debug: ${var} is not set")
  endif()
endforeach()

function(sections out file)
  execute_process(COMMAND ${READELF} -S -W ${file} OUTPUT_VARIABLE table RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${READELF} -S ${file} failed: ${err}")
  endif()
  set(${out} "${table}" PARENT_SCOPE)
endfunction()

sections(loaded ${LIB})
if(loaded MATCHES "\\.debug_info")
  message(FATAL_ERROR "${LIB} still carries debug information (.debug_info)")
endif()
if(NOT loaded MATCHES "\\.gnu_debuglink")
  message(FATAL_ERROR "${LIB} names no debug file (.gnu_debuglink)")
endif()
if(NOT loaded MATCHES "\\.symtab")
  message(FATAL_ERROR "${LIB} lost its symbol table: backtraces would show no names")
endif()
if(NOT EXISTS ${LIB}.debug)
  message(FATAL_ERROR "${LIB}.debug is missing")
endif()
if(DEBUG_INFO STREQUAL "none")
  return()
endif()
sections(kept ${LIB}.debug)
if(NOT kept MATCHES "\\.debug_info")
  message(FATAL_ERROR "${LIB}.debug holds no debug information")
endif()

# A function of ours, by its address in the loaded object, to its file and line.
execute_process(COMMAND ${NM} -D --defined-only ${LIB} OUTPUT_VARIABLE table)
string(REGEX MATCH "([0-9a-f]+) T _ZN6common3log4emit[^\n]*" found "${table}")
if(NOT found)
  message(FATAL_ERROR "no common::log::emit in ${LIB}'s dynamic symbols to look up")
endif()
execute_process(COMMAND ${ADDR2LINE} -e ${LIB} 0x${CMAKE_MATCH_1} OUTPUT_VARIABLE where OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT where MATCHES "log\\.cpp:[0-9]+")
  message(FATAL_ERROR "${ADDR2LINE} found no source line through the debug file: '${where}'")
endif()
message(STATUS "${LIB}: no debug information; ${LIB}.debug resolves common::log::emit to ${where}")
