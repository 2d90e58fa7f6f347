# cmake -DMODULE=<module.so> -DINIT=<PyInit_name> -DNM=<nm> -DREADELF=<readelf> [-DANY_EXPORTS=ON]
#       -P check_module_surface.cmake
#
# Fails unless the Python extension module MODULE
#   1. exports exactly its init function INIT (its version script; not
#      checked with ANY_EXPORTS, for a module built only for the tests), and
#   2. defines none of the state that libvistrel owns: no unique symbol (an
#      inline variable or a template's static member, which the dynamic
#      linker would merge across binaries if the module exported it) and no
#      Boost.Asio variable, among its writable data. A module that defines one of those uses a copy of
#      its own that libvistrel's threads never see.
# With OWN_CORE a module built only for the tests links the component archives
# itself: the state it defines is then the only copy in its test process, so
# the check is instead that it loads neither libvistrel nor the binding layer's
# shared object, whose copies would sit beside its own.
foreach(var MODULE INIT NM READELF)
  if(NOT ${var})
    message(FATAL_ERROR "check_module_surface: ${var} is not set")
  endif()
endforeach()

# The standard output of a tool's run on the module; fails with its errors.
function(tool_output out)
  execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE text RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "${command} failed: ${err}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

tool_output(dynamic ${NM} -D -C --defined-only ${MODULE})
string(REGEX MATCHALL "[^\n]+" lines "${dynamic}")
set(exported "")
foreach(line ${lines})
  string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] " "" symbol "${line}")
  list(APPEND exported "${symbol}")
endforeach()
if(NOT ANY_EXPORTS AND NOT exported STREQUAL INIT)
  list(LENGTH exported count)
  list(REMOVE_ITEM exported ${INIT})
  list(SUBLIST exported 0 20 shown)
  string(REPLACE ";" "\n  " shown "${shown}")
  message(FATAL_ERROR "${MODULE} exports ${count} symbols where it should export ${INIT} alone; "
                      "besides it (first 20):\n  ${shown}")
endif()

if(OWN_CORE)
  tool_output(dynamic_section ${READELF} -W --dynamic ${MODULE})
  string(REGEX MATCHALL "Shared library: .libvistrel(_python)?[.]so" loaded "${dynamic_section}")
  if(loaded)
    list(TRANSFORM loaded REPLACE "^Shared library: ." "")
    string(REPLACE ";" ", " loaded "${loaded}")
    message(FATAL_ERROR "${MODULE} keeps its own copy of libvistrel's code but also loads ${loaded}")
  endif()
  message(STATUS "${MODULE}: keeps its own copy and loads no other")
  return()
endif()

# The module's own symbol table (a stripped module has none left to check):
# every variable in a writable section that is a unique symbol (an inline
# variable, a template's static member, a static local of an inline function:
# what the dynamic linker would merge across binaries) or belongs to Asio.
# Constants (.rodata, .data.rel.ro) may be copied freely.
tool_output(sections ${READELF} -W --sections ${MODULE})
string(REGEX MATCHALL "\\[ *[0-9]+\\] [^ ]+" headers "${sections}")
foreach(header ${headers})
  string(REGEX REPLACE "^\\[ *([0-9]+)\\] ([^ ]+)$" "\\1;\\2" parts "${header}")
  list(GET parts 0 index)
  list(GET parts 1 section_name)
  set(section_${index} "${section_name}")
endforeach()

tool_output(symbols ${READELF} -W --syms --demangle ${MODULE})
# Brackets in demangled names ([abi:cxx11]) would stop CMake's list splitting.
string(REPLACE "[" "<" symbols "${symbols}")
string(REPLACE "]" ">" symbols "${symbols}")
string(REGEX MATCHALL "[^\n]+" lines "${symbols}")
set(shared_state "")
foreach(line ${lines})
  # Num: Value Size Type Bind Vis Ndx Name
  if(NOT line MATCHES "^ *[0-9]+: [0-9a-f]+ +[0-9]+ (OBJECT|TLS) +([A-Z]+) +[A-Z]+ +([0-9]+) (.*)$")
    continue()
  endif()
  set(bind "${CMAKE_MATCH_2}")
  set(name "${CMAKE_MATCH_4}")
  set(section "${section_${CMAKE_MATCH_3}}")
  if(NOT section MATCHES "^\\.(data|bss|tdata|tbss)" OR section MATCHES "^\\.data\\.rel\\.ro")
    continue()
  endif()
  # Boost.System's categories are compared by their 64-bit ids, not by
  # address, so a copy of one is the same category.
  if(name MATCHES "^boost::system::detail::[a-z_]+_cat_holder<")
    continue()
  endif()
  if(bind STREQUAL "UNIQUE" OR name MATCHES "boost::asio::")
    list(APPEND shared_state "${section} ${bind} ${name}")
  endif()
endforeach()
# Both the dynamic and the full symbol table list an exported one.
list(REMOVE_DUPLICATES shared_state)
if(shared_state)
  list(LENGTH shared_state count)
  list(SUBLIST shared_state 0 20 shown)
  string(REPLACE ";" "\n  " shown "${shown}")
  message(FATAL_ERROR "${MODULE} defines ${count} variables that libvistrel owns (first 20):\n  ${shown}")
endif()
message(STATUS "${MODULE}: defines no shared state")
