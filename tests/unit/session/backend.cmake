# The backend selection of a certificate login: mail hosts tried in turn on
# the backside port, names through the test DNS server, the badness wait, and
# the TLS backside port with the mail host's certificate checked. The steps
# it hands over to (greeting read, restart, temporary failure) are stand-ins
# that record where a session went.
set(MODULE_SRC ${CMAKE_SOURCE_DIR}/src)
smtpproxy_unit_test(unit_session_backend
  SOURCES BackendTest.cpp ${MODULE_SRC}/session/ErBackend.cpp ${MODULE_SRC}/session/ProxyStrings.cpp
  LIBS aservice-platform
  LABELS session
  TIMEOUT 120)
target_include_directories(unit_session_backend PRIVATE ${CMAKE_SOURCE_DIR}/tests/unit/platform/tls ${CMAKE_SOURCE_DIR}/tests/unit/platform/resolver)
target_compile_definitions(unit_session_backend PRIVATE
  SMTPPROXY_TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}" SMTPPROXY_SOURCE_DIR_FALLBACK="${CMAKE_SOURCE_DIR}")
