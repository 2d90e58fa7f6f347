# The `vistrel_core` Python module: thin glue over libvistrel and the binding layer.
file(GLOB_RECURSE vistrel_core_ffi_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/src/ffi/*.cpp)
vistrel_add_python_module(vistrel_core SOURCES ${vistrel_core_ffi_srcs})

# Until vistrel_core has a library of its own (whose rules register these), its
# Python tests are registered here.
if(VISTREL_TESTS AND NOT EXISTS ${CMAKE_CURRENT_LIST_DIR}/CMakeLists.txt
   AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/tests/python)
  add_test(NAME pytest_vistrel_core
           COMMAND ${Python3_EXECUTABLE} -m pytest -q -p no:cacheprovider ${CMAKE_CURRENT_LIST_DIR}/tests/python)
  set_tests_properties(pytest_vistrel_core PROPERTIES LABELS "vistrel_core;python"
    ENVIRONMENT "PYTHONPATH=${VISTREL_PYTHON_DIR};PYTHONDONTWRITEBYTECODE=1")
endif()
