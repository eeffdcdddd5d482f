# The access checks of a session, built from their own sources: the driver
# runs against real loopback connections, the test DNS server and a loopback
# ident service; the lifecycle steps it hands over to are stand-ins in the
# test. platform_tls answers the security status of the plain sockets.
set(MODULE_DIR ${CMAKE_SOURCE_DIR}/src)
smtpproxy_unit_test(unit_session_access
  SOURCES DriverTest.cpp ErAccessTest.cpp
          ${MODULE_DIR}/session/ErAccess.cpp ${MODULE_DIR}/session/ProxyStrings.cpp
  LIBS platform_runtime platform_socket platform_tls platform_resolver platform_site
  LABELS session
  TIMEOUT 120)
# For runs outside ctest, which sets SMTPPROXY_SOURCE_DIR.
target_compile_definitions(unit_session_access PRIVATE SMTPPROXY_SOURCE_DIR_FALLBACK="${CMAKE_SOURCE_DIR}")
# The resolver tests' DNS server.
target_include_directories(unit_session_access PRIVATE ${CMAKE_SOURCE_DIR}/tests/unit/platform/resolver)
