# Writes a C++ source that holds every migration file of one folder, name and
# exact bytes, as a byte array (no string literal, so no text can end it).
# Run as a script:
#   cmake -DDIALECT=sqlite -DSOURCE_DIR=<folder> -DOUTPUT=<file.cpp> -P embed_migrations.cmake
# A file name that is not V + three digits + __ + lower-case words + .sql
# fails the build.
cmake_minimum_required(VERSION 3.25)

if(EXISTS "${SOURCE_DIR}")
  file(GLOB files LIST_DIRECTORIES false "${SOURCE_DIR}/*")
else()
  set(files "")
endif()
list(SORT files)

set(arrays "")
set(entries "")
set(index 0)
foreach(path IN LISTS files)
  get_filename_component(file_name "${path}" NAME)
  if(NOT file_name MATCHES "^V[0-9][0-9][0-9]__[a-z0-9]+(_[a-z0-9]+)*\\.sql$")
    message(FATAL_ERROR "migration file ${path}: the name must be V, three digits, __, "
                        "lower-case words joined by _, and .sql")
  endif()
  string(REGEX REPLACE "\\.sql$" "" name "${file_name}")
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  if(size GREATER 0)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    # Lines of 32 bytes keep the generated file readable in diffs and editors.
    string(REGEX REPLACE "((0x..,){32})" "\\1\n    " bytes "${bytes}")
  else()
    set(bytes "0x00,")
  endif()
  string(APPEND arrays "constexpr unsigned char ${DIALECT}_file_${index}[] = {\n    ${bytes}};\n")
  string(APPEND entries "    {\"${name}\", ${DIALECT}_file_${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()

if(index EQUAL 0)
  set(body "std::span<const EmbeddedFile> ${DIALECT}_migration_files() { return {}; }\n")
else()
  # The names carry the dialect: both series compile into the store library,
  # and a unity batch may hold them both.
  string(CONCAT body "namespace {\n${arrays}constexpr EmbeddedFile ${DIALECT}_files[] = {\n${entries}};\n}  // namespace\n\n"
         "std::span<const EmbeddedFile> ${DIALECT}_migration_files() { return ${DIALECT}_files; }\n")
endif()

string(CONCAT content "// Generated from daskor/migrations/${DIALECT}/vistrel by embed_migrations.cmake; do not edit.\n"
            "#include <span>\n\n#include \"migration/embedded_migrations.hpp\"\n\n"
            "namespace daskor::db::detail {\n\n${body}\n}  // namespace daskor::db::detail\n")
# Rewritten only when it changes, so an unchanged series compiles nothing.
file(CONFIGURE OUTPUT "${OUTPUT}" CONTENT "${content}" @ONLY)
