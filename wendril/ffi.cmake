# The `wendril` Python module: thin glue over libvistrel and the binding layer.
file(GLOB_RECURSE wendril_ffi_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/src/ffi/python/*.cpp)
vistrel_add_python_module(wendril SOURCES ${wendril_ffi_srcs})
# One CTest test per Python test file, as the library folders have them.
if(VISTREL_TESTS)
  file(GLOB wendril_pytests CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/tests/python/test_*.py)
  foreach(pytest_file ${wendril_pytests})
    get_filename_component(stem ${pytest_file} NAME_WE)
    string(REGEX REPLACE "^test_" "" stem ${stem})
    add_test(NAME pytest_wendril.${stem}
             COMMAND ${Python3_EXECUTABLE} -m pytest -q -p no:cacheprovider ${pytest_file})
    set_tests_properties(pytest_wendril.${stem} PROPERTIES LABELS "wendril;python"
      ENVIRONMENT "${VISTREL_PYTEST_ENVIRONMENT}")
  endforeach()
endif()
