# Helpers that every folder uses to declare its modules and tests.
#
# Modules: dbkit_form, dbkit_library and dbkit_script (dbkitModules.cmake, which
# the installed kit offers to other projects too).
include(${CMAKE_CURRENT_LIST_DIR}/dbkitModules.cmake)

# dbkit_test(NAME SOURCES ... [LIBS ...]): a GoogleTest executable registered
# with CTest.  Tests find the run tree through DBKIT_RUN_DIR.  Every test links the
# shared test support (tests/support: temporary directories, child processes).
function(dbkit_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE GTest::gtest_main dbkit_testsupport ${T_LIBS})
  target_compile_definitions(${name} PRIVATE DBKIT_RUN_DIR="${RUN_DIR}"
                                             DBKIT_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "DBKIT_RUN_DIR=${RUN_DIR}" TIMEOUT 300)
endfunction()
