# cmake -DLIB=<libvistrel.so> -DMODULES=<a.so:b.so:...> -DNM=<nm> -DMAX_UNIMPORTED=<n>
#       [-DTEST_MODULES=<t.so:...> -DMAX_TEST_ONLY=<m>] [-DSANITIZED=ON] -P check_library_surface.cmake
#
# Fails when libvistrel exports more than MAX_UNIMPORTED symbols that none of
# MODULES (the production Python extension modules and the binding layer)
# imports. The C ABI's names (wendril_*, WENDRIL_*) are left out:
# cmake/check_c_abi_symbols.cmake holds them to the C header.
#
# Only production importers earn an export. What test modules (TEST_MODULES)
# alone import is counted apart, held to MAX_TEST_ONLY, and listed: such an
# export goes once its test reaches the code another way, and the bound
# falls with it.
#
# Why a bound and not zero: a marked class exports every out-of-line member,
# vtable and type information, and a marked record codec its four functions,
# whichever of them the modules call; and Asio's entry points (cmake/libvistrel.map)
# go by class. The bound is today's count of those; an export that no module
# calls raises it and fails here. Lower MAX_UNIMPORTED when the count falls.
foreach(var LIB MODULES NM MAX_UNIMPORTED)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "check_library_surface: ${var} is not set")
  endif()
endforeach()

# The names in an `nm -D` listing, one per line: the last field of each.
function(dynamic_names out)
  execute_process(COMMAND ${NM} -D ${ARGN} OUTPUT_VARIABLE table RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} -D ${ARGN} failed: ${err}")
  endif()
  # Mangled names hold no blank, bracket or semicolon: each is a list item.
  string(REGEX MATCHALL "[^ \n]+\n" names "${table}")
  list(TRANSFORM names STRIP)
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

# What the modules of a ":"-joined list import, together.
function(imported_names out modules)
  string(REPLACE ":" ";" modules "${modules}")
  set(all "")
  foreach(module ${modules})
    dynamic_names(names --undefined-only ${module})
    list(APPEND all ${names})
  endforeach()
  set(${out} "${all}" PARENT_SCOPE)
endfunction()

# The items of `from` that are not in `drop`.
function(without out from drop)
  set(rest ${from})
  if(drop)
    list(REMOVE_ITEM rest ${drop})
  endif()
  set(${out} "${rest}" PARENT_SCOPE)
endfunction()

dynamic_names(exported --defined-only ${LIB})
# AddressSanitizer's ODR indicators (one per exported variable) are its own.
list(FILTER exported EXCLUDE REGEX "^(wendril_|WENDRIL_|__odr_asan[.])")
# The bounds are the optimised build's counts. A sanitized build (SANITIZED
# true: -fsanitize=address,undefined at -O1) imports and exports by other
# rules, which this check then leaves out of both counts: the vptr check
# makes a module import the type information of every polymorphic class it
# touches, so type information (typeinfo, typeinfo names) says nothing there
# about what a module calls; and -O1 keeps out of line the inline variables
# (static constexpr members, nm kind u) that -O2 folds into their readers.
if(SANITIZED)
  list(FILTER exported EXCLUDE REGEX "^_ZT[IS]")
  execute_process(COMMAND ${NM} -D --defined-only ${LIB} OUTPUT_VARIABLE table RESULT_VARIABLE rc)
  string(REGEX MATCHALL " u [^ \n]+\n" unique "${table}")
  list(TRANSFORM unique REPLACE "^ u " "")
  list(TRANSFORM unique STRIP)
  if(unique)
    list(REMOVE_ITEM exported ${unique})
  endif()
endif()
list(LENGTH exported exported_count)
if(exported_count EQUAL 0)
  message(FATAL_ERROR "${LIB} exports no C++ symbol: not the library this check is for")
endif()

imported_names(imported "${MODULES}")

without(unimported "${exported}" "${imported}")

# Exports that only test modules import: out of the main count, under a bound of their own.
set(test_only "")
if(DEFINED TEST_MODULES AND NOT "${TEST_MODULES}" STREQUAL "")
  if(NOT DEFINED MAX_TEST_ONLY OR "${MAX_TEST_ONLY}" STREQUAL "")
    message(FATAL_ERROR "check_library_surface: TEST_MODULES needs MAX_TEST_ONLY")
  endif()
  imported_names(test_imported "${TEST_MODULES}")
  without(untouched "${unimported}" "${test_imported}")
  without(test_only "${unimported}" "${untouched}")
  set(unimported ${untouched})
  list(LENGTH test_only test_only_count)
  if(test_only_count GREATER MAX_TEST_ONLY)
    execute_process(COMMAND c++filt ${test_only} OUTPUT_VARIABLE shown)
    message(FATAL_ERROR "${LIB} exports ${test_only_count} C++ symbols that only test modules import, more than "
                        "the bound of ${MAX_TEST_ONLY}: let the test reach the code another way:\n${shown}")
  endif()
  message(STATUS "${LIB} exports ${test_only_count} C++ symbols only for test modules (bound ${MAX_TEST_ONLY})")
endif()
list(LENGTH unimported count)
math(EXPR used "${exported_count} - ${count}")
if(count GREATER MAX_UNIMPORTED)
  execute_process(COMMAND c++filt ${unimported} OUTPUT_VARIABLE shown RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" "\n" shown "${unimported}")
  endif()
  string(REGEX MATCHALL "[^\n]+" shown "${shown}")
  list(SUBLIST shown 0 40 shown)
  string(REPLACE ";" "\n  " shown "${shown}")
  message(FATAL_ERROR "${LIB} exports ${count} C++ symbols that no module imports, more than the bound of "
                      "${MAX_UNIMPORTED}: remove VISTREL_EXPORT from what no module calls (first 40):\n  ${shown}")
endif()
message(STATUS "${LIB} exports ${exported_count} C++ symbols: ${used} imported by the modules, "
               "${count} not (bound ${MAX_UNIMPORTED})")
