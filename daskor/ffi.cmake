# The `daskor` Python module: thin glue over libvistrel and the binding layer.
# The binding code compiles once, into an object library that the module and
# the tests' probe module both link; only each one's module definition is its
# own.
file(GLOB_RECURSE daskor_ffi_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/src/ffi/*.cpp)
list(FILTER daskor_ffi_srcs EXCLUDE REGEX "/src/ffi/module\\.cpp$")
# The method frame brings in the engine cell and the binding layer, about a
# third of a binding unit's CPU time; precompiled, it is parsed once for all.
# The units compile in unity batches of 8, so each batch instantiates the
# frame's templates once: a *_methods.cpp file keeps its local names in a
# namespace of its own (<file>_unit), which its method table uses.
vistrel_add_python_bindings(daskor_ffi SOURCES ${daskor_ffi_srcs} UNITY_BATCH 8
  PRECOMPILE ${CMAKE_CURRENT_LIST_DIR}/src/ffi/frame.hpp ${CMAKE_CURRENT_LIST_DIR}/src/ffi/method_tables.hpp)
vistrel_add_python_module(daskor SOURCES ${CMAKE_CURRENT_LIST_DIR}/src/ffi/module.cpp OBJECTS daskor_ffi)
# The release's version, from the project (CMakeLists.txt): daskor.__version__.
target_compile_definitions(daskor_pymodule PRIVATE DASKOR_RELEASE_VERSION="${PROJECT_VERSION}")
vistrel_module_pytests(daskor)

# The same binding code with hooks for the tests into the parts no Engine
# method reaches yet (error mappings, the method frame itself).
if(VISTREL_TESTS)
  vistrel_add_python_module(_daskor_probe TEST_HOOKS
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/python/daskor_probe.cpp OBJECTS daskor_ffi)
  target_include_directories(_daskor_probe_pymodule PRIVATE ${CMAKE_CURRENT_LIST_DIR}/src/ffi)
endif()
