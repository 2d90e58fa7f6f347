# The `wendril` Python module: thin glue over libvistrel and the binding layer.
file(GLOB_RECURSE wendril_ffi_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/src/ffi/python/*.cpp)
vistrel_add_python_module(wendril SOURCES ${wendril_ffi_srcs})
vistrel_module_pytests(wendril)
