# The throw-away PostgreSQL cluster that the tests run against: CTest starts it
# before the first test that needs it and stops it after the last one, failed
# tests included (a CTest fixture).  scripts/pgtest.sh says where it listens.
set(DBKIT_TEST_PG_DIR ${CMAKE_BINARY_DIR}/pgtest)

add_test(NAME postgres_start
  COMMAND ${CMAKE_SOURCE_DIR}/scripts/pgtest.sh start ${DBKIT_TEST_PG_DIR})
add_test(NAME postgres_stop
  COMMAND ${CMAKE_SOURCE_DIR}/scripts/pgtest.sh stop ${DBKIT_TEST_PG_DIR})
set_tests_properties(postgres_start PROPERTIES FIXTURES_SETUP dbkit_postgres TIMEOUT 120)
set_tests_properties(postgres_stop PROPERTIES FIXTURES_CLEANUP dbkit_postgres TIMEOUT 120)
