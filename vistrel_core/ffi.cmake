# The `vistrel_core` Python module: thin glue over libvistrel and the binding layer.
file(GLOB_RECURSE vistrel_core_ffi_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/src/ffi/*.cpp)
vistrel_add_python_module(vistrel_core SOURCES ${vistrel_core_ffi_srcs})
vistrel_module_pytests(vistrel_core)
