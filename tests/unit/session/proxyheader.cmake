# The PROXY protocol header parser, a pure function of the bytes it is given.
smtpproxy_unit_test(unit_proxy_header
  SOURCES ProxyHeaderTest.cpp ${CMAKE_SOURCE_DIR}/src/session/ProxyHeader.cpp
  LABELS session)
