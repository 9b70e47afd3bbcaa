# Helpers that every folder uses to declare its modules and tests.
#
# Modules: dbkit_form, dbkit_library and dbkit_script (dbkitModules.cmake, which
# the installed kit offers to other projects too).
include(${CMAKE_CURRENT_LIST_DIR}/dbkitModules.cmake)

# dbkit_test(NAME SOURCES ... [LIBS ...] [BACKENDS]): a GoogleTest executable
# registered with CTest.  Tests find the run tree through DBKIT_RUN_DIR and the
# throw-away PostgreSQL cluster (cmake/PostgresTest.cmake) through
# DBKIT_TEST_PG_DIR.  With BACKENDS it is registered twice: NAME on the
# embedded store and NAME_server with DBKIT_TEST_BACKEND=server, where its
# fixtures put their tables on the cluster (testsupport/server.h).  Every test
# links the shared test support (tests/support: temporary directories, child
# processes, the backend).
function(dbkit_test name)
  cmake_parse_arguments(T "BACKENDS" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE GTest::gtest_main dbkit_testsupport ${T_LIBS})
  target_compile_definitions(${name} PRIVATE DBKIT_RUN_DIR="${RUN_DIR}"
                                             DBKIT_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  set(backends embedded)
  if(T_BACKENDS)
    list(APPEND backends server)
  endif()
  foreach(backend ${backends})
    set(test ${name})
    if(backend STREQUAL "server")
      set(test ${name}_server)
    endif()
    add_test(NAME ${test} COMMAND ${name})
    set_tests_properties(${test} PROPERTIES
      ENVIRONMENT "DBKIT_RUN_DIR=${RUN_DIR};DBKIT_TEST_PG_DIR=${DBKIT_TEST_PG_DIR};DBKIT_TEST_BACKEND=${backend}"
      FIXTURES_REQUIRED dbkit_postgres
      TIMEOUT 300)
  endforeach()
endfunction()
