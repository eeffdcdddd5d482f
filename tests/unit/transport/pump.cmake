# The byte pump and the relay list over a real dispatcher context and
# loopback TCP. Module sources are listed directly (not the module library).
set(PUMP_SRC ${CMAKE_SOURCE_DIR}/src)
set(PUMP_LIBS platform_runtime platform_socket platform_tls platform_resolver platform_metrics)

smtpproxy_unit_test(unit_aspiper
  SOURCES ASPiperTest.cpp ASPiperGuardTest.cpp ${PUMP_SRC}/transport/ASPiper.cpp ${PUMP_SRC}/transport/ASPiperGuard.cpp
  LIBS ${PUMP_LIBS}
  LABELS transport
  TIMEOUT 120)

smtpproxy_unit_test(unit_loadbalance
  SOURCES LoadBalanceTest.cpp ${PUMP_SRC}/transport/loadbalance.cpp ${PUMP_SRC}/transport/RelayEntry.cpp
  LIBS ${PUMP_LIBS}
  LABELS transport
  TIMEOUT 120)
# The resolver tests' DNS server serves a zone for the name-lookup case.
target_include_directories(unit_loadbalance PRIVATE ${CMAKE_SOURCE_DIR}/tests/unit/platform/resolver)
target_compile_definitions(unit_loadbalance PRIVATE SMTPPROXY_SOURCE_DIR_FALLBACK="${CMAKE_SOURCE_DIR}")

smtpproxy_unit_test(unit_loadbalance_tls
  SOURCES LoadBalanceTlsTest.cpp ${PUMP_SRC}/transport/loadbalance.cpp ${PUMP_SRC}/transport/RelayEntry.cpp
  LIBS ${PUMP_LIBS}
  LABELS transport tls
  TIMEOUT 120)
target_include_directories(unit_loadbalance_tls PRIVATE ${CMAKE_SOURCE_DIR}/tests/unit/platform/tls)
target_compile_definitions(unit_loadbalance_tls PRIVATE SMTPPROXY_TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
