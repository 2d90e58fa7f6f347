# The `daskor` Python module: thin glue over libvistrel and the binding layer.
file(GLOB_RECURSE daskor_ffi_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/src/ffi/*.cpp)
vistrel_add_python_module(daskor SOURCES ${daskor_ffi_srcs})
vistrel_module_pytests(daskor)

# The same binding code once more, with hooks for the tests into the parts no
# Engine method reaches yet (error mappings, the method frame itself).
if(VISTREL_TESTS)
  set(daskor_probe_srcs ${daskor_ffi_srcs})
  list(FILTER daskor_probe_srcs EXCLUDE REGEX "/src/ffi/module\\.cpp$")
  vistrel_add_python_module(_daskor_probe TEST_HOOKS
    SOURCES ${daskor_probe_srcs} ${CMAKE_CURRENT_LIST_DIR}/tests/python/daskor_probe.cpp)
  target_include_directories(_daskor_probe_pymodule PRIVATE ${CMAKE_CURRENT_LIST_DIR}/src/ffi)
endif()
