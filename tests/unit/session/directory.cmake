# The directory lookup's texts: the user id with its virtual domain, the user
# search's filter and attribute list, and the replay user id. Search results
# are built as the pool builds them, without a directory.
set(MODULE_SRC ${CMAKE_SOURCE_DIR}/src)
smtpproxy_unit_test(unit_session_directory
  SOURCES UserIdTest.cpp SearchFilterTest.cpp ReplayTest.cpp
          ${MODULE_SRC}/session/ErUserId.cpp ${MODULE_SRC}/session/ErSearchFilter.cpp
          ${MODULE_SRC}/session/ErReplay.cpp
  LIBS platform_runtime platform_resolver platform_ldap
  LABELS session)
target_include_directories(unit_session_directory PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})

# The directory steps against the test directory (tests/fixtures/slapd, one
# of this folder's own, started by the ctest fixture). The steps they hand
# over to (access check, restart, backend selection, close) are stand-ins
# that record where a session went.
set(LOOKUP_SLAPD_DIR ${CMAKE_CURRENT_BINARY_DIR}/slapd)
set(LOOKUP_SLAPD_SCRIPTS ${CMAKE_SOURCE_DIR}/tests/fixtures/slapd)
add_test(NAME unit_session_lookup.slapd_start
  COMMAND bash -c "\"$1/stop-slapd.sh\" \"$0\" && rm -rf \"$0\" && exec \"$1/start-slapd.sh\" \"$0\""
          ${LOOKUP_SLAPD_DIR} ${LOOKUP_SLAPD_SCRIPTS})
set_tests_properties(unit_session_lookup.slapd_start PROPERTIES FIXTURES_SETUP lookup_slapd LABELS "unit;session" TIMEOUT 60)
add_test(NAME unit_session_lookup.slapd_stop COMMAND ${LOOKUP_SLAPD_SCRIPTS}/stop-slapd.sh ${LOOKUP_SLAPD_DIR})
set_tests_properties(unit_session_lookup.slapd_stop PROPERTIES FIXTURES_CLEANUP lookup_slapd LABELS "unit;session" TIMEOUT 60)

smtpproxy_unit_test(unit_session_lookup
  SOURCES LookupTest.cpp ${CMAKE_SOURCE_DIR}/tests/unit/platform/ldap/LdapTestSupport.cpp
          ${MODULE_SRC}/session/ErUserSearch.cpp ${MODULE_SRC}/session/ErUserId.cpp
          ${MODULE_SRC}/session/ErSearchFilter.cpp ${MODULE_SRC}/session/ErReplay.cpp
          ${MODULE_SRC}/session/ProxyStrings.cpp
  LIBS aservice-platform
  LABELS session
  TIMEOUT 120)
target_include_directories(unit_session_lookup PRIVATE ${CMAKE_SOURCE_DIR}/tests/unit/platform/ldap)
target_compile_definitions(unit_session_lookup PRIVATE SMTPPROXY_SOURCE_DIR_FALLBACK="${CMAKE_SOURCE_DIR}")
set_tests_properties(unit_session_lookup PROPERTIES FIXTURES_REQUIRED lookup_slapd)
set_property(TEST unit_session_lookup APPEND PROPERTY ENVIRONMENT "SMTPPROXY_SLAPD_DIR=${LOOKUP_SLAPD_DIR}")
