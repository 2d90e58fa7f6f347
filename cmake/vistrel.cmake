# Shared build rules: every library folder (a top folder, or a layer folder such
# as daskor/model) is one static library (PIC) named vistrel_<folder> with its
# slashes as underscores; the single shared library libvistrel links them all
# whole, and the Python modules and the C ABI link only libvistrel. The
# archives are compiled with hidden visibility: libvistrel exports only what
# common/export.hpp's VISTREL_EXPORT marks.

# Boost.Asio's compiled part is built once, into libvistrel (common/src/asio.cpp
# says why), and every unit of the tree only declares it.
add_compile_definitions(BOOST_ASIO_SEPARATE_COMPILATION)

set(VISTREL_WARNINGS -Wall -Wextra -Wpedantic -Wnon-virtual-dtor -Wno-missing-field-initializers)
# A local that hides another local is the shadowing that hides bugs; clang's
# -Wshadow is that check plus locals hiding namespace-scope variables.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND VISTREL_WARNINGS -Wshadow=local)
else()
  list(APPEND VISTREL_WARNINGS -Wshadow)
endif()
if(VISTREL_WERROR STREQUAL "AUTO")
  set(vistrel_checked_compiler OFF)
  if((CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
      AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
     OR (CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 14
         AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 15))
    set(vistrel_checked_compiler ON)
  endif()
  if(vistrel_checked_compiler AND CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Debug)$")
    set(vistrel_werror ON)
  else()
    set(vistrel_werror OFF)
    message(STATUS "Warnings are not errors in this build (${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}, "
                   "${CMAKE_BUILD_TYPE}); -DVISTREL_WERROR=ON makes them so")
  endif()
else()
  set(vistrel_werror ${VISTREL_WERROR})
endif()
if(vistrel_werror)
  list(APPEND VISTREL_WARNINGS -Werror)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC 12 at -O3 reports false -Wrestrict hits inside libstdc++'s string code,
    # and false -Warray-bounds hits there when inlining differs (as it does
    # under the tests' precompiled header); both stay warnings. It also takes
    # Asio's coroutine frames, whose class-specific operator new and delete
    # match, for a mismatched pair when inlining joins them.
    list(APPEND VISTREL_WARNINGS -Wno-error=restrict -Wno-error=array-bounds -Wno-error=mismatched-new-delete)
  endif()
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Debian 12's valgrind cannot read the DWARF 5 that clang writes by default,
  # and the constant-time tests run valgrind over their own executable.
  add_compile_options(-fdebug-default-version=4)
endif()
if(VISTREL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # -O1 with line tables, whatever the build type: the level the sanitizers
  # are made for, and it compiles our template-heavy code in about half the
  # time of -O2 -g (these options come after the build type's flags).
  add_compile_options(-O1 -g1)
  # Undefined behaviour stops the program, so a test that meets it fails.
  add_compile_options(-fno-sanitize-recover=all)
  # The instrumentation misleads GCC's flow analysis into false reports; the
  # plain builds check these warnings.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    list(APPEND VISTREL_WARNINGS -Wno-maybe-uninitialized)
    # Under the sanitizers GCC 12 inlines Boost.Asio's coroutine frame
    # allocator into some of our coroutines and then takes the frame's
    # operator delete for a mismatch with the aligned_alloc under its operator
    # new, although that delete ends in the matching free.
    list(APPEND VISTREL_WARNINGS -Wno-mismatched-new-delete)
  endif()
  # Lets a test skip what cannot run under the sanitizers (Valgrind, for one).
  add_compile_definitions(VISTREL_SANITIZE=1)
endif()

# The environment of every pytest run. An interpreter that loads sanitized
# modules needs the sanitizer runtime first in its library list, and
# libstdc++ loaded before it, so the runtime sees C++ exceptions.
# Leak checking is off there: CPython frees little at exit (types, interned
# strings, module state), and in its stripped binary those allocations show
# one unnamed frame, or, unwound in full, the same functions our modules call
# (type calls, attribute stores, module execution), so no suppression can
# tell them from a leak of ours. The GoogleTest runs check the same code for
# leaks; a memory error or undefined behaviour still fails the Python tests.
# common/tests/python holds helpers every folder's Python tests share.
set(VISTREL_PYTEST_ENVIRONMENT "PYTHONPATH=${VISTREL_PYTHON_DIR}:${CMAKE_SOURCE_DIR}/common/tests/python"
    "PYTHONDONTWRITEBYTECODE=1")
if(VISTREL_SANITIZE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                  OUTPUT_VARIABLE VISTREL_ASAN_RUNTIME OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++.so.6
                  OUTPUT_VARIABLE VISTREL_LIBSTDCXX OUTPUT_STRIP_TRAILING_WHITESPACE)
  list(APPEND VISTREL_PYTEST_ENVIRONMENT
       "LD_PRELOAD=${VISTREL_ASAN_RUNTIME}:${VISTREL_LIBSTDCXX}"
       "ASAN_OPTIONS=detect_leaks=0")
endif()

if(VISTREL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VISTREL_FUZZ needs clang (libFuzzer): configure with CXX=clang++")
  endif()
  # Every library gets the fuzzer's coverage hooks and the sanitizers; only
  # the fuzz targets link libFuzzer's main. Undefined behaviour stops the run
  # like a crash, so the fuzzer keeps the input. The check of calls through
  # function pointers of the wrong type is left out: clang 14 cannot emit it
  # for coroutines ("Cannot represent a difference across sections").
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function
                      -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  option(VISTREL_FUZZ_ALL_SOURCES "Compile whole libraries in the fuzz tree, not only what the targets link" OFF)
  if(NOT VISTREL_FUZZ_ALL_SOURCES)
    include(${CMAKE_SOURCE_DIR}/fuzz/linked_sources.cmake)
    foreach(src ${VISTREL_FUZZ_LINKED_SOURCES})
      if(NOT EXISTS ${CMAKE_SOURCE_DIR}/${src})
        message(FATAL_ERROR "fuzz/linked_sources.cmake names ${src}, which does not exist")
      endif()
    endforeach()
  endif()
endif()

set_property(GLOBAL PROPERTY VISTREL_COMPONENTS "")

# The libraries compile in unity batches: most of what a library unit costs is
# parsing the headers it shares with its neighbours (the standard library, fmt,
# the JSON and error layers), and a batch parses them once for several files.
# Files in one library then share a translation unit with the files next to
# them, so their file-local names (anonymous namespaces, statics, file-scope
# using-declarations and macros) must be distinct within the library. A file
# that must stay a unit of its own is marked SKIP_UNITY_BUILD_INCLUSION in its
# folder; one with compile options of its own has to be.
# In the cold build of common, crypto, keyring, verification and daskor/model,
# the libraries cost 0.41 of one unit per file in batches of 8, and batches of
# 16 about an eighth less again (4 cost a quarter more than 8); a batch of 16
# peaks at 1.5 GB, against 0.9 GB for 8 and 1.1 GB for a test batch, and an
# edit recompiles the 15 files beside it.
# One batch per library (0) costs the least CPU of all: a library's files
# share more than the headers, since every batch instantiates and generates
# the same templates (the record layer's, variants, tuples, coroutines) once
# more. In CI's build (line tables, -O1) the engine's 53 files took 113
# CPU-seconds as one batch against 196 in four, the store's 49 took 183
# against 274 in seven; but one batch peaks at 3.2 and 4.6 GB, and
# recompiles the whole library for any one edit, so it is CI's choice
# (.ci/run), not the default's. At 0 a library's UNITY_BATCH is not applied.
option(VISTREL_UNITY_BUILD "Compile the libraries in unity batches" ON)
set(VISTREL_UNITY_BATCH 16 CACHE STRING "Library source files per unity batch (0: one batch per library)")

# Libraries that ask for smaller unity batches (UNITY_BATCH) have batches that
# peak near 3 GB each; with one compile job per core a many-core machine could
# run out of memory on them alone, so at most one such job runs per 8 GB. So
# does a batch of more than 16 files (the largest the default tree makes),
# which one batch per library makes of the bigger libraries and test groups
# (the store's tests peak at 6.1 GB there); a syntax check, which generates no
# code, keeps them out of that pool.
cmake_host_system_information(RESULT vistrel_memory_mib QUERY TOTAL_PHYSICAL_MEMORY)
math(EXPR vistrel_heavy_jobs "${vistrel_memory_mib} / 8192")
if(vistrel_heavy_jobs LESS 1)
  set(vistrel_heavy_jobs 1)
endif()
# Where several builds share one machine, each may take a smaller share.
set(VISTREL_HEAVY_JOBS "" CACHE STRING "Heavy compile jobs at once (empty: one per 8 GB of memory)")
if(VISTREL_HEAVY_JOBS)
  set(vistrel_heavy_jobs ${VISTREL_HEAVY_JOBS})
endif()
set_property(GLOBAL APPEND PROPERTY JOB_POOLS vistrel_heavy_compile=${vistrel_heavy_jobs})
set(vistrel_heavy_batch_files 16)
function(vistrel_heavy_if_large target batch_size file_count)
  if(NOT VISTREL_SYNTAX_ONLY AND (batch_size EQUAL 0 OR batch_size GREATER vistrel_heavy_batch_files)
     AND file_count GREATER vistrel_heavy_batch_files)
    set_property(TARGET ${target} PROPERTY JOB_POOL_COMPILE vistrel_heavy_compile)
  endif()
endfunction()

function(vistrel_unity_batches target batch_size)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch_size})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # A batch includes the source files, so GCC takes them for headers and
    # warns of their file-local types used in templates, which is only a
    # hazard in a header shared by several units.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# Every test executable compiles GoogleTest and the JSON record layer; one
# precompiled header can hold them for all (REUSE_FROM needs the flags of the
# owner and the reuser to match, so the owner is built like a test). Off by
# default: with full debug info the header is some 150 MB, and loading it in
# every unit cost more system time than the parsing it saved
# (scripts/build-cost-cold.sh measures both ways); the unity batches below
# share the parsing instead. CI (.ci/run) turns it on: with the line tables
# that CI's build carries, three test batches took 119 CPU-seconds with it
# against 141 without, and the header 10 once.
option(VISTREL_TEST_PCH "Share one precompiled header among the test executables" OFF)
set(VISTREL_TEST_PCH_HEADERS
    <algorithm> <array> <cstdint> <functional> <map> <memory> <optional> <string> <string_view>
    <tuple> <utility> <variant> <vector>
    <gmock/gmock.h> <gtest/gtest.h> <fmt/format.h> <tl/expected.hpp>
    "${CMAKE_SOURCE_DIR}/common/include/common/json.hpp"
    "${CMAKE_SOURCE_DIR}/common/include/common/record.hpp"
    "${CMAKE_SOURCE_DIR}/common/include/common/record_codecs.hpp")
if(CCACHE_PROGRAM)
  # The header is rebuilt with the tree; these let the cache still serve the
  # units that use it (this header's and the binding units' below).
  set(VISTREL_TEST_LAUNCHER ${CMAKE_COMMAND} -E env
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime ${CCACHE_PROGRAM})
endif()

# A library that groups its tests (GROUP_TESTS) builds them as one executable,
# compiled in unity batches: each batch parses GoogleTest and the record layer
# once for several test files, which is most of what a test unit costs. Test
# files in one batch share a translation unit, so their file-local helpers
# need distinct names. A file listed in TEST_ALONE keeps an executable of its
# own (process state that cannot be undone, for one). CTest runs each test in
# a process of its own either way.
# Batches of 8 cost within a few percent of 16 in CPU; one batch per library
# (0) costs much less (in CI's build the engine's 29 test files took 128
# CPU-seconds as one batch against 236 in four, the store's 47 took 197
# against 350 in six), but peaks at 3.6 and 6.1 GB, leaves each
# library's tests to one core and recompiles all of them for any one edit:
# CI's choice (.ci/run), not the default's.
option(VISTREL_TEST_UNITY "Compile grouped test files in unity batches" ON)
set(VISTREL_TEST_UNITY_BATCH 8 CACHE STRING "Test files per unity batch (0: one batch per library)")

# How much debug information the test executables carry, where the build type
# asks for some. Line tables (GCC's and clang's -g1) keep every function name
# and file:line in a failure's backtrace, gdb's `bt` and the sanitizers'
# reports; what they drop is the description of locals and types, which
# stepping through a test in gdb wants (configure `full` for that). At -O2 the
# full description cost about a third of a test batch's compile CPU, for code
# that no one ships, and line tables cost about as little as none at all. The
# libraries keep the build type's level.
set(VISTREL_TEST_DEBUG_INFO lines CACHE STRING "Debug information of test executables: full, lines or none")
set(VISTREL_TEST_DEBUG_INFO_LEVELS full lines none)
set_property(CACHE VISTREL_TEST_DEBUG_INFO PROPERTY STRINGS ${VISTREL_TEST_DEBUG_INFO_LEVELS})
if(NOT VISTREL_TEST_DEBUG_INFO IN_LIST VISTREL_TEST_DEBUG_INFO_LEVELS)
  message(FATAL_ERROR "VISTREL_TEST_DEBUG_INFO is '${VISTREL_TEST_DEBUG_INFO}'; expected full, lines or none")
endif()

# The same for everything else (libraries, Python modules, benchmarks):
# `full` by default, the build type's level. CI asks for `lines`: it debugs
# no library, and full debug information was about a fifth of a library
# unit's compile CPU, and most of what its links and the binding units'
# precompiled header had to read and write.
set(VISTREL_DEBUG_INFO full CACHE STRING "Debug information of the libraries and modules: full, lines or none")
set_property(CACHE VISTREL_DEBUG_INFO PROPERTY STRINGS ${VISTREL_TEST_DEBUG_INFO_LEVELS})
if(NOT VISTREL_DEBUG_INFO IN_LIST VISTREL_TEST_DEBUG_INFO_LEVELS)
  message(FATAL_ERROR "VISTREL_DEBUG_INFO is '${VISTREL_DEBUG_INFO}'; expected full, lines or none")
endif()
if(VISTREL_DEBUG_INFO STREQUAL "lines")
  add_compile_options($<$<CONFIG:Debug,RelWithDebInfo>:-g1>)
elseif(VISTREL_DEBUG_INFO STREQUAL "none")
  add_compile_options(-g0)
endif()

# The shared objects a host loads (libvistrel, the binding layer, the
# production modules) carry their code and symbol tables only; the debug
# information goes to a file beside each (libvistrel.so.debug), which the
# object names in its .gnu_debuglink, where gdb, addr2line and perf find it
# for backtraces. A process then maps and reads none of it: libvistrel.so of
# the default tree was 491 MB, nearly all debug information. Off where a tool
# reads the information straight from the object (the sanitizers' symbolizer),
# where nothing is linked, and without objcopy.
if(VISTREL_SANITIZE OR VISTREL_SYNTAX_ONLY OR VISTREL_FUZZ OR NOT CMAKE_OBJCOPY)
  set(vistrel_split_debug_default OFF)
else()
  set(vistrel_split_debug_default ON)
endif()
option(VISTREL_SPLIT_DEBUG_INFO "Move the loaded shared objects' debug information to a .debug file beside each"
       ${vistrel_split_debug_default})
function(vistrel_split_debug_info target)
  if(NOT VISTREL_SPLIT_DEBUG_INFO)
    return()
  endif()
  set(object $<TARGET_FILE:${target}>)
  # --add-gnu-debuglink records the file's name and checksum; the debug file
  # keeps no code, so it is of no use without the object it came from.
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug ${object} ${object}.debug
    COMMAND ${CMAKE_OBJCOPY} --strip-debug --add-gnu-debuglink=${object}.debug ${object}
    COMMAND chmod a-x ${object}.debug
    VERBATIM)
endfunction()

# Target options come after the build type's flags, the sanitizers' -g1 and
# VISTREL_DEBUG_INFO's, so the last -g level given wins.
function(vistrel_test_debug_info target)
  if(VISTREL_TEST_DEBUG_INFO STREQUAL "full")
    target_compile_options(${target} PRIVATE $<$<CONFIG:Debug,RelWithDebInfo>:-g>)
  elseif(VISTREL_TEST_DEBUG_INFO STREQUAL "lines")
    target_compile_options(${target} PRIVATE $<$<CONFIG:Debug,RelWithDebInfo>:-g1>)
  elseif(VISTREL_TEST_DEBUG_INFO STREQUAL "none")
    target_compile_options(${target} PRIVATE -g0)
  endif()
endfunction()

# The optimisation of the test executables' own code in RelWithDebInfo (the
# default tree and CI): -O1, while the libraries they test keep -O2 (CI's
# take -O1: VISTREL_LIBRARY_OPTIMIZATION below). A test body is run once and
# waits on its database, socket or child process; at -O2
# a test batch took a fifth more CPU to compile (a store batch: 97 against
# 81 CPU-seconds), for code no one runs fast. Empty: the build type's level.
# CI (.ci/run) takes -O0, for a build that runs the suite once: compiled side
# by side, a store test batch took 65 CPU-seconds at -O0 against 74 at -O1
# (an engine batch about the same either way; across CI's build, with the
# shared header below, the tests took about a seventh less).
set(VISTREL_TEST_OPTIMIZATION -O1 CACHE STRING "Optimisation of the test executables' own code in RelWithDebInfo (empty: the build type's)")

# The optimisation of the libraries and the Python modules' own code in
# RelWithDebInfo; empty (the default) keeps the build type's -O2. CI (.ci/run)
# takes -O1: it builds them once, runs the suite once and ships nothing, and
# code generation is the better part of a library unit's cost (see
# docs/building.md for what it saved and what the suite's run paid back).
# The test code has its own option above; the benchmarks theirs
# (VISTREL_BENCH_OPTIMIZATION), as their figures are -O3's.
set(VISTREL_LIBRARY_OPTIMIZATION "" CACHE STRING "Optimisation of the libraries and modules in RelWithDebInfo (empty: the build type's)")
function(vistrel_library_code_options target)
  if(VISTREL_LIBRARY_OPTIMIZATION)
    target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo>:${VISTREL_LIBRARY_OPTIMIZATION}>)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      # As under the sanitizers (also -O1), GCC 12 inlines Asio's coroutine
      # frame allocator into the callers of block_on and DbLane::run and takes
      # the frame's operator delete for a mismatch with the aligned_alloc
      # under its operator new, although that delete ends in the matching
      # free. Its flow analysis at -O1 also takes a moved error case's text
      # for uninitialised wherever inlining meets the move, which changes with
      # the units a batch holds. The default tree's -O2 build still checks
      # both warnings.
      target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo>:-Wno-mismatched-new-delete>
                                               $<$<CONFIG:RelWithDebInfo>:-Wno-maybe-uninitialized>)
    endif()
  endif()
endfunction()

# The options of the test code's own compilation: its optimisation level,
# and what GCC reports at -O3.
function(vistrel_test_code_options target)
  if(VISTREL_TEST_OPTIMIZATION)
    target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo>:${VISTREL_TEST_OPTIMIZATION}>)
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_BUILD_TYPE STREQUAL "Release")
    # At -O3 GCC 12 inlines libstdc++'s string internals into test bodies and
    # reports their small-string buffer as maybe uninitialised; the library
    # code keeps the check as an error, and the other build types keep it for
    # the tests too.
    target_compile_options(${target} PRIVATE -Wno-error=maybe-uninitialized)
  endif()
endfunction()

# A test file whose own code computes much keeps -O1 where the tests' code
# takes -O0 (CI): the ML-DSA field test runs its checks over every residue
# in its own loop, and its two backends took 65 CPU-seconds at -O0, 12 at
# -O1 and 11 at -O2, which compiled in 16 CPU-seconds against 12 at -O1 (the
# rest of its time is the library's hashing, at -O2 either way). Such a file
# compiles as a unit of its own, without the tests' precompiled header
# (made at -O0).
function(vistrel_test_keeps_optimization)
  if(VISTREL_TEST_OPTIMIZATION STREQUAL "-O0")
    set_source_files_properties(${ARGN} PROPERTIES COMPILE_OPTIONS "$<$<CONFIG:RelWithDebInfo>:-O1>"
                                SKIP_UNITY_BUILD_INCLUSION ON SKIP_PRECOMPILE_HEADERS ON)
  endif()
endfunction()

# Under a precompiled header GCC 12 inlines libstdc++'s string code
# differently and reports false -Warray-bounds and -Wstringop-overflow hits
# there (a moved std::string "overflowing" its own small buffer); units that
# use one leave those warnings out.
function(vistrel_pch_warnings target)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-array-bounds -Wno-stringop-overflow)
  endif()
endfunction()

# The compile settings every test executable shares.
function(vistrel_test_settings target)
  target_compile_options(${target} PRIVATE ${VISTREL_WARNINGS})
  vistrel_test_code_options(${target})
  vistrel_test_debug_info(${target})
  target_compile_definitions(${target} PRIVATE
    VISTREL_VECTORS_DIR="${VISTREL_VECTORS_DIR}"
    VISTREL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  target_link_libraries(${target} PRIVATE GTest::gmock GTest::gtest_main)
  if(VISTREL_TEST_PCH)
    if(NOT TARGET vistrel_test_pch)
      add_executable(vistrel_test_pch ${CMAKE_SOURCE_DIR}/cmake/test_pch.cpp)
      # Built as the tests are: a unit cannot use a header made with other
      # flags (-Winvalid-pch, which CMake adds, makes that an error here).
      target_compile_options(vistrel_test_pch PRIVATE ${VISTREL_WARNINGS})
      vistrel_test_code_options(vistrel_test_pch)
      vistrel_test_debug_info(vistrel_test_pch)
      target_compile_definitions(vistrel_test_pch PRIVATE
        VISTREL_VECTORS_DIR="${VISTREL_VECTORS_DIR}"
        VISTREL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
      target_link_libraries(vistrel_test_pch PRIVATE vistrel_common GTest::gmock GTest::gtest_main)
      target_precompile_headers(vistrel_test_pch PRIVATE ${VISTREL_TEST_PCH_HEADERS})
      vistrel_pch_warnings(vistrel_test_pch)
      if(VISTREL_TEST_LAUNCHER)
        set_target_properties(vistrel_test_pch PROPERTIES CXX_COMPILER_LAUNCHER "${VISTREL_TEST_LAUNCHER}")
      endif()
    endif()
    target_precompile_headers(${target} REUSE_FROM vistrel_test_pch)
    vistrel_pch_warnings(${target})
    if(VISTREL_TEST_LAUNCHER)
      set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER "${VISTREL_TEST_LAUNCHER}")
    endif()
  endif()
endfunction()

# vistrel_add_library(<folder> LABEL <ctest label>... [DEPS <targets>...] [PRIVATE_DEPS ...] [TEST_DEPS ...]
#                     [TEST_INCLUDE_DIRS <dirs>...] [GROUP_TESTS] [TEST_ALONE <test_name>...]
#                     [NO_UNITY_BUILD] [UNITY_BATCH <files>] [LONG_TESTS])
# Called from <folder>'s own CMakeLists.txt; <folder> is its path from the
# source root (daskor/model gives vistrel_daskor_model).
# Sources: <folder>/src/**/*.cpp except src/ffi/** (the Python modules build those).
# Tests: each <folder>/tests/**/test_*.cpp is one GoogleTest executable named
# <name>_test_..., carrying every label given; TEST_INCLUDE_DIRS lets them
# reach another library's test helpers. PRIVATE_DEPS are linked but their
# headers stay out of the library's users' reach (the library's own tests
# that need them list them in TEST_DEPS). With GROUP_TESTS they form one
# executable <name>_tests instead, but for those named in TEST_ALONE.
# NO_UNITY_BUILD compiles the library's files one unit each whatever
# VISTREL_UNITY_BUILD says, for a library whose files still define file-local
# names that clash in a batch. UNITY_BATCH sets a smaller batch than
# VISTREL_UNITY_BATCH for a library whose files are each heavy to compile, so
# a batch's peak memory stays near the others' (but for VISTREL_SYNTAX_ONLY,
# which keeps the tree's batch size). LONG_TESTS: the library's test cases
# include some that run for a minute or more (whole deployments over
# loopback, waiting out lost packets), so CTest starts them before the rest
# (COST): started in the order of their numbers, the longest of them began
# near the end of a two-core run and ran there alone for the better part of
# two minutes.
function(vistrel_add_library folder)
  cmake_parse_arguments(ARG "GROUP_TESTS;NO_UNITY_BUILD;LONG_TESTS" "UNITY_BATCH"
                        "LABEL;DEPS;PRIVATE_DEPS;TEST_DEPS;TEST_INCLUDE_DIRS;TEST_ALONE" ${ARGN})
  string(REGEX REPLACE "[-/]" "_" name ${folder})
  set(target vistrel_${name})
  # The test discovery script flattens a list given as a test property and
  # keeps only its first element, so labels after the first go on the
  # folder, which hands them to every test defined in it.
  set(extra_labels ${ARG_LABEL})
  list(POP_FRONT extra_labels first_label)
  if(extra_labels)
    set_property(DIRECTORY APPEND PROPERTY LABELS ${extra_labels})
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "/src/ffi/")
  if(srcs AND VISTREL_FUZZ AND NOT VISTREL_FUZZ_ALL_SOURCES)
    # The fuzz tree builds only the fuzz targets, and only the sources they
    # link (fuzz/linked_sources.cmake); a library left without any keeps an
    # empty unit, so that it stays a static library for its folder's rules.
    set(linked "")
    foreach(src ${srcs})
      file(RELATIVE_PATH relative ${CMAKE_SOURCE_DIR} ${src})
      if(relative IN_LIST VISTREL_FUZZ_LINKED_SOURCES)
        list(APPEND linked ${src})
      endif()
    endforeach()
    if(NOT linked)
      set(linked ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
    endif()
    set(srcs ${linked})
  endif()
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                               PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_compile_options(${target} PRIVATE ${VISTREL_WARNINGS})
    vistrel_library_code_options(${target})
    set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
    # Asio's headers otherwise give everything they declare default visibility,
    # and libvistrel would export each Asio template it instantiates.
    target_compile_definitions(${target} PRIVATE BOOST_ASIO_DISABLE_VISIBILITY)
    if(VISTREL_UNITY_BUILD AND NOT ARG_NO_UNITY_BUILD)
      set(batch ${VISTREL_UNITY_BATCH})
      if(ARG_UNITY_BATCH AND (batch EQUAL 0 OR ARG_UNITY_BATCH LESS batch))
        # The smaller batch bounds the memory of generating a batch's code; a
        # syntax check generates none, and one batch parses the headers once.
        # One batch per library (0) is asked for where memory is no bound.
        if(NOT VISTREL_SYNTAX_ONLY AND NOT batch EQUAL 0)
          set(batch ${ARG_UNITY_BATCH})
        endif()
        set_property(TARGET ${target} PROPERTY JOB_POOL_COMPILE vistrel_heavy_compile)
      endif()
      vistrel_unity_batches(${target} ${batch})
      list(LENGTH srcs file_count)
      vistrel_heavy_if_large(${target} ${batch} ${file_count})
    endif()
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
  endif()
  if(ARG_DEPS)
    if(srcs)
      target_link_libraries(${target} PUBLIC ${ARG_DEPS})
    else()
      target_link_libraries(${target} INTERFACE ${ARG_DEPS})
    endif()
  endif()
  if(ARG_PRIVATE_DEPS AND srcs)
    target_link_libraries(${target} PRIVATE ${ARG_PRIVATE_DEPS})
  endif()
  if(srcs)
    set_property(GLOBAL APPEND PROPERTY VISTREL_COMPONENTS ${target})
  endif()
  foreach(dep ${ARG_DEPS} ${ARG_PRIVATE_DEPS})
    if(NOT dep MATCHES "^vistrel_")
      set_property(GLOBAL APPEND PROPERTY VISTREL_EXTERNAL_DEPS ${dep})
    endif()
  endforeach()
  set(VISTREL_LAST_TARGET ${target} PARENT_SCOPE)

  if(VISTREL_TESTS)
    file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_*.cpp)
    set(executables "")
    set(grouped "")
    foreach(test_src ${tests})
      get_filename_component(test_name ${test_src} NAME_WE)
      if(ARG_GROUP_TESTS AND NOT test_name IN_LIST ARG_TEST_ALONE)
        list(APPEND grouped ${test_src})
      else()
        add_executable(${name}_${test_name} ${test_src})
        list(APPEND executables ${name}_${test_name})
      endif()
    endforeach()
    if(grouped)
      add_executable(${name}_tests ${grouped})
      if(VISTREL_TEST_UNITY)
        vistrel_unity_batches(${name}_tests ${VISTREL_TEST_UNITY_BATCH})
        list(LENGTH grouped file_count)
        vistrel_heavy_if_large(${name}_tests ${VISTREL_TEST_UNITY_BATCH} ${file_count})
      endif()
      list(APPEND executables ${name}_tests)
    endif()
    foreach(test_target ${executables})
      # common/tests holds helpers every folder's tests share (e.g. printable_case.hpp).
      target_include_directories(${test_target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests
                                 ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/common/tests
                                 ${ARG_TEST_INCLUDE_DIRS})
      target_link_libraries(${test_target} PRIVATE ${target} ${ARG_TEST_DEPS})
      vistrel_test_settings(${test_target})
      set(cost "")
      if(ARG_LONG_TESTS)
        set(cost COST 100)
      endif()
      gtest_discover_tests(${test_target} DISCOVERY_MODE PRE_TEST
                           PROPERTIES LABELS ${first_label} ${cost} DISCOVERY_TIMEOUT 60)
    endforeach()
    # Each Python test file of this folder is a test of its own, so that CTest
    # spreads a folder's suite over the cores, and one slow file is reported
    # (and timed out) by its own name. The files share no state but what
    # their conftest builds per process.
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/python)
      file(GLOB pytests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/python/test_*.py)
      foreach(pytest_file ${pytests})
        get_filename_component(stem ${pytest_file} NAME_WE)
        string(REGEX REPLACE "^test_" "" stem ${stem})
        set(test_name pytest_${name}.${stem})
        add_test(NAME ${test_name}
                 COMMAND ${Python3_EXECUTABLE} -m pytest -q -p no:cacheprovider ${pytest_file})
        set_tests_properties(${test_name} PROPERTIES LABELS "${ARG_LABEL};python"
          ENVIRONMENT "${VISTREL_PYTEST_ENVIRONMENT}")
        if(VISTREL_SANITIZE)
          # Under the sanitizers one file's run can take many minutes on a busy
          # machine, past test.sh's default.
          set_tests_properties(${test_name} PROPERTIES TIMEOUT 3600)
        endif()
      endforeach()
    endif()
  endif()
endfunction()

# The one shared object every host loads. The component archives go in whole
# and privately, so a consumer (Python module, C ABI host) links our code only
# through libvistrel; it still gets the components' include folders and their
# external libraries. Tests and benchmarks link the archives themselves.
function(vistrel_add_core_library)
  get_property(components GLOBAL PROPERTY VISTREL_COMPONENTS)
  get_property(externals GLOBAL PROPERTY VISTREL_EXTERNAL_DEPS)
  add_library(vistrel SHARED ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  if(components)
    set(archives "")
    foreach(c ${components})
      list(APPEND archives $<TARGET_FILE:${c}>)
    endforeach()
    add_dependencies(vistrel ${components})
    target_link_libraries(vistrel PRIVATE -Wl,--whole-archive ${archives} -Wl,--no-whole-archive)
  endif()
  if(externals)
    list(REMOVE_DUPLICATES externals)
    target_link_libraries(vistrel PUBLIC ${externals})
  endif()
  foreach(c ${components})
    target_include_directories(vistrel PUBLIC $<TARGET_PROPERTY:${c},INTERFACE_INCLUDE_DIRECTORIES>)
  endforeach()
  set_target_properties(vistrel PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${VISTREL_PYTHON_DIR})
  vistrel_split_debug_info(vistrel)
  if(VISTREL_TESTS AND VISTREL_SPLIT_DEBUG_INFO)
    set(debug_level none)
    if(CMAKE_BUILD_TYPE MATCHES "^(Debug|RelWithDebInfo)$")
      set(debug_level ${VISTREL_DEBUG_INFO})
    endif()
    add_test(NAME split_debug_info_vistrel
             COMMAND ${CMAKE_COMMAND} -DLIB=$<TARGET_FILE:vistrel> -DREADELF=${CMAKE_READELF}
                     -DADDR2LINE=${CMAKE_ADDR2LINE} -DNM=${CMAKE_NM} -DDEBUG_INFO=${debug_level}
                     -P ${CMAKE_SOURCE_DIR}/cmake/check_split_debug.cmake)
    set_tests_properties(split_debug_info_vistrel PROPERTIES LABELS "python")
  endif()
  # Hides Asio's compiled part but for what the modules' inline Asio code calls.
  target_link_options(vistrel PRIVATE -Wl,--version-script=${CMAKE_SOURCE_DIR}/cmake/libvistrel.map)
  set_property(TARGET vistrel APPEND PROPERTY LINK_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/libvistrel.map)
  if(VISTREL_TESTS)
    # Once every module is known: the top folder's end.
    cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL vistrel_add_library_surface_tests)
  endif()
endfunction()

# What libvistrel exports beyond what the modules import: at most
# VISTREL_UNIMPORTED_EXPORTS symbols (cmake/check_library_surface.cmake says
# why a bound). The importers are the production Python modules and the
# binding layer: a test module's imports earn no export, and what only test
# modules import is held to VISTREL_TEST_ONLY_EXPORTS until it goes. The one
# left is common::sleep_for, the timer of _daskor_probe's wait: the probe must
# share the daskor module's engine cell, so it cannot link its own copy
# (OWN_CORE), and a timer compiled outside libvistrel would start a second copy
# of Asio's timer service.
set(VISTREL_UNIMPORTED_EXPORTS 246)
set(VISTREL_TEST_ONLY_EXPORTS 1)
function(vistrel_add_library_surface_tests)
  get_property(modules GLOBAL PROPERTY VISTREL_PRODUCTION_MODULES)
  get_property(all_modules GLOBAL PROPERTY VISTREL_PYTHON_MODULES)
  set(files "")
  set(test_files "")
  foreach(m ${all_modules} vistrel_python)
    if(NOT TARGET ${m})
      continue()
    elseif(m IN_LIST modules OR m STREQUAL "vistrel_python")
      list(APPEND files $<TARGET_FILE:${m}>)
    else()
      list(APPEND test_files $<TARGET_FILE:${m}>)
    endif()
  endforeach()
  # Joined with ":", which no build path holds, so the list passes as one argument.
  string(REPLACE ";" ":" files "${files}")
  string(REPLACE ";" ":" test_files "${test_files}")
  add_test(NAME library_surface_vistrel
           COMMAND ${CMAKE_COMMAND} -DLIB=$<TARGET_FILE:vistrel> "-DMODULES=${files}" -DNM=${CMAKE_NM}
                   -DMAX_UNIMPORTED=${VISTREL_UNIMPORTED_EXPORTS} "-DTEST_MODULES=${test_files}"
                   -DMAX_TEST_ONLY=${VISTREL_TEST_ONLY_EXPORTS} -DSANITIZED=${VISTREL_SANITIZE}
                   -P ${CMAKE_SOURCE_DIR}/cmake/check_library_surface.cmake)
  set_tests_properties(library_surface_vistrel PROPERTIES LABELS "python")
  # The check itself: against a module that imports next to nothing, and no
  # room at all, it must refuse and say why.
  if(TARGET module_surface_fixture)
    add_test(NAME library_surface_check_refuses_unimported
             COMMAND ${CMAKE_COMMAND} -DLIB=$<TARGET_FILE:vistrel> -DMODULES=$<TARGET_FILE:module_surface_fixture>
                     -DNM=${CMAKE_NM} -DMAX_UNIMPORTED=0 -P ${CMAKE_SOURCE_DIR}/cmake/check_library_surface.cmake)
    set_tests_properties(library_surface_check_refuses_unimported PROPERTIES LABELS "python"
      PASS_REGULAR_EXPRESSION "C\\+\\+[ \n]+symbols[ \n]+that[ \n]+no[ \n]+module[ \n]+imports")
    # And what only a test module imports is held to its own bound.
    add_test(NAME library_surface_check_refuses_test_only
             COMMAND ${CMAKE_COMMAND} -DLIB=$<TARGET_FILE:vistrel> -DMODULES=$<TARGET_FILE:module_surface_fixture>
                     -DNM=${CMAKE_NM} -DMAX_UNIMPORTED=100000 "-DTEST_MODULES=${test_files}" -DMAX_TEST_ONLY=0
                     -P ${CMAKE_SOURCE_DIR}/cmake/check_library_surface.cmake)
    set_tests_properties(library_surface_check_refuses_test_only PROPERTIES LABELS "python"
      PASS_REGULAR_EXPRESSION "C\\+\\+[ \n]+symbols[ \n]+that[ \n]+only[ \n]+test[ \n]+modules[ \n]+import")
  endif()
endfunction()

# The compile settings of every unit of a Python module: the stable ABI,
# hidden symbols, and the binding layer and libvistrel's include folders.
# OWN_CORE <archives>: the binding layer's code and those component archives
# instead of the two shared objects (vistrel_add_python_module OWN_CORE).
function(vistrel_python_unit_settings target)
  cmake_parse_arguments(ARG "" "" "OWN_CORE" ${ARGN})
  target_compile_options(${target} PRIVATE ${VISTREL_WARNINGS})
  vistrel_library_code_options(${target})
  target_compile_definitions(${target} PRIVATE Py_LIMITED_API=0x030A0000)
  target_include_directories(${target} PRIVATE ${Python3_INCLUDE_DIRS})
  if(ARG_OWN_CORE)
    target_link_libraries(${target} PRIVATE vistrel_python_code ${ARG_OWN_CORE})
  else()
    target_link_libraries(${target} PRIVATE vistrel_python vistrel)
  endif()
  set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
endfunction()

# vistrel_add_python_bindings(<target> SOURCES ... [PRECOMPILE <headers>...] [UNITY_BATCH <n>]):
# binding code compiled once (an object library) for the modules that link it
# with OBJECTS <target>: a module and the test module that hooks into the same
# code. Built with the modules' settings, so it may go into any of them.
# PRECOMPILE names the headers most of its units parse (with
# VISTREL_BINDINGS_PCH): the binding units are few and each parses the
# engine's whole surface, so one precompiled header pays for itself there,
# unlike in the tests (VISTREL_TEST_PCH).
# UNITY_BATCH n: the units compile in unity batches of n files (of all of them
# where VISTREL_UNITY_BATCH is 0), in the pool of heavy jobs: the precompiled
# header spares each unit the parsing, but each still instantiated and
# compiled the same frame, conversion and record templates as its neighbours.
# The files of such a library keep their local names in a namespace of their
# own (see daskor/src/ffi).
option(VISTREL_BINDINGS_PCH "Precompile the headers the Python binding units share" ON)
function(vistrel_add_python_bindings target)
  cmake_parse_arguments(ARG "" "UNITY_BATCH" "SOURCES;PRECOMPILE" ${ARGN})
  add_library(${target} OBJECT ${ARG_SOURCES})
  vistrel_python_unit_settings(${target})
  set(one_batch OFF)
  if(ARG_UNITY_BATCH AND VISTREL_UNITY_BUILD)
    set(batch ${ARG_UNITY_BATCH})
    if(VISTREL_UNITY_BATCH EQUAL 0)
      set(batch 0)
      set(one_batch ON)
    endif()
    vistrel_unity_batches(${target} ${batch})
    set_property(TARGET ${target} PROPERTY JOB_POOL_COMPILE vistrel_heavy_compile)
  endif()
  # One batch parses the headers once without a precompiled header, which
  # would only cost its own compile (in CI's build the 28 binding files took
  # 95 CPU-seconds as one batch, against 126 in four batches and 42 for their
  # header).
  if(VISTREL_BINDINGS_PCH AND ARG_PRECOMPILE AND NOT one_batch)
    target_precompile_headers(${target} PRIVATE ${ARG_PRECOMPILE})
    if(VISTREL_TEST_LAUNCHER)
      set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER "${VISTREL_TEST_LAUNCHER}")
    endif()
  endif()
endfunction()

# vistrel_add_python_module(<name> SOURCES ... [OBJECTS <bindings>...] [TEST_HOOKS]):
# a stable-ABI extension module <name>.abi3.so beside libvistrel.so, of its
# own sources and the object libraries of vistrel_add_python_bindings.
# A module exports its init function PyInit_<name> and nothing else (a linker
# version script): whatever else it defines is its own, so two modules never
# bind to each other's copies of an inline function or a template, and none
# of them stands in for libvistrel's. The other side of that: a module must
# define no state that libvistrel shares (an inline variable, a template's
# static member, Asio's call stacks); it would hold a copy of its own that
# libvistrel never sees. A test (module_surface_<name>) checks both.
# TEST_HOOKS: a module built only for the tests, with hooks into the binding
# code that it shares with a production module; it keeps its exports (the
# test then checks only that it defines no shared state). What such a module
# alone calls in libvistrel earns no export (cmake/check_library_surface.cmake).
# OWN_CORE <archives>: a module built only for the tests that links the binding
# layer's code and those component archives itself, and neither libvistrel nor
# the binding layer's shared object: for tests that reach code no production
# module calls (a runtime of their own), in a test process that loads no other
# module, so that the module's copy of the state is the only one there. The
# test then checks that it loads neither of them.
function(vistrel_add_python_module name)
  cmake_parse_arguments(ARG "TEST_HOOKS" "" "SOURCES;OBJECTS;OWN_CORE" ${ARGN})
  add_library(${name}_pymodule MODULE ${ARG_SOURCES})
  set_property(GLOBAL APPEND PROPERTY VISTREL_PYTHON_MODULES ${name}_pymodule)
  vistrel_python_unit_settings(${name}_pymodule OWN_CORE ${ARG_OWN_CORE})
  # An object library linked in puts its objects into the module.
  target_link_libraries(${name}_pymodule PRIVATE ${ARG_OBJECTS})
  set_target_properties(${name}_pymodule PROPERTIES
    OUTPUT_NAME ${name} PREFIX "" SUFFIX ".abi3.so"
    LIBRARY_OUTPUT_DIRECTORY ${VISTREL_PYTHON_DIR}
    BUILD_RPATH "$ORIGIN" INSTALL_RPATH "$ORIGIN")
  if(NOT ARG_TEST_HOOKS)
    if(NOT ARG_OWN_CORE)
      set_property(GLOBAL APPEND PROPERTY VISTREL_PRODUCTION_MODULES ${name}_pymodule)
      vistrel_split_debug_info(${name}_pymodule)
    endif()
    set(VISTREL_MODULE_NAME ${name})
    set(map ${CMAKE_BINARY_DIR}/python_modules/${name}.map)
    configure_file(${CMAKE_SOURCE_DIR}/cmake/python_module.map.in ${map} @ONLY)
    target_link_options(${name}_pymodule PRIVATE -Wl,--version-script=${map})
    set_property(TARGET ${name}_pymodule APPEND PROPERTY LINK_DEPENDS ${map})
  endif()
  if(VISTREL_TESTS)
    set(own_core OFF)
    if(ARG_OWN_CORE)
      set(own_core ON)
    endif()
    add_test(NAME module_surface_${name}
             COMMAND ${CMAKE_COMMAND} -DMODULE=$<TARGET_FILE:${name}_pymodule> -DINIT=PyInit_${name}
                     -DANY_EXPORTS=${ARG_TEST_HOOKS} -DOWN_CORE=${own_core} -DNM=${CMAKE_NM}
                     -DREADELF=${CMAKE_READELF} -P ${CMAKE_SOURCE_DIR}/cmake/check_module_surface.cmake)
    set_tests_properties(module_surface_${name} PROPERTIES LABELS "python")
    if(NOT TARGET module_surface_fixture)
      vistrel_add_module_surface_self_tests()
    endif()
  endif()
endfunction()

# The check itself, on a module that breaks each of its rules: each test passes
# only when the check fails with the complaint it should make.
function(vistrel_add_module_surface_self_tests)
  add_library(module_surface_fixture MODULE ${CMAKE_SOURCE_DIR}/cmake/tests/surface_fixture.cpp)
  set_target_properties(module_surface_fixture PROPERTIES PREFIX "")
  set(check ${CMAKE_COMMAND} -DMODULE=$<TARGET_FILE:module_surface_fixture> -DINIT=PyInit_surface_fixture
            -DNM=${CMAKE_NM} -DREADELF=${CMAKE_READELF})
  add_test(NAME module_surface_check_refuses_exports
           COMMAND ${check} -P ${CMAKE_SOURCE_DIR}/cmake/check_module_surface.cmake)
  set_tests_properties(module_surface_check_refuses_exports PROPERTIES LABELS "python"
    PASS_REGULAR_EXPRESSION "symbols[ \n]+where[ \n]+it[ \n]+should[ \n]+export[ \n]+PyInit_surface_fixture.*surface_fixture_extra")
  add_test(NAME module_surface_check_refuses_shared_state
           COMMAND ${check} -DANY_EXPORTS=ON -P ${CMAKE_SOURCE_DIR}/cmake/check_module_surface.cmake)
  set_tests_properties(module_surface_check_refuses_shared_state PROPERTIES LABELS "python"
    PASS_REGULAR_EXPRESSION "variables[ \n]+that[ \n]+libvistrel[ \n]+owns.*UNIQUE[ \n]+surface_fixture_calls")
  # A module that keeps its own copy must not load libvistrel's besides.
  add_test(NAME module_surface_check_refuses_own_core_beside_libvistrel
           COMMAND ${CMAKE_COMMAND} -DMODULE=$<TARGET_FILE:vistrel_python> -DINIT=none -DANY_EXPORTS=ON
                   -DOWN_CORE=ON -DNM=${CMAKE_NM} -DREADELF=${CMAKE_READELF}
                   -P ${CMAKE_SOURCE_DIR}/cmake/check_module_surface.cmake)
  set_tests_properties(module_surface_check_refuses_own_core_beside_libvistrel PROPERTIES LABELS "python"
    PASS_REGULAR_EXPRESSION "keeps[ \n]+its[ \n]+own[ \n]+copy.*libvistrel[.]so")
endfunction()
