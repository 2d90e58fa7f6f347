# The `daskor` Python module: thin glue over libvistrel and the binding layer.
file(GLOB_RECURSE daskor_ffi_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/src/ffi/*.cpp)
vistrel_add_python_module(daskor SOURCES ${daskor_ffi_srcs})
vistrel_module_pytests(daskor)
