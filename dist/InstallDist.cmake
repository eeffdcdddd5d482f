# Runs at install time (cmake --install), where CMAKE_INSTALL_PREFIX is the
# prefix being installed to. file(INSTALL) adds DESTDIR and lists each file
# in install_manifest.txt.
function(smtpproxy_full out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

# /usr keeps its configuration in /etc, any other prefix in its own etc.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(SMTPPROXY_CONFDIR "/etc/aservice")
else()
  set(SMTPPROXY_CONFDIR "${CMAKE_INSTALL_PREFIX}/etc/aservice")
endif()
smtpproxy_full(SMTPPROXY_FULL_SBINDIR "${SMTPPROXY_SBINDIR}")
smtpproxy_full(SMTPPROXY_FULL_PKGLIBDIR "${SMTPPROXY_PKGLIBDIR}")
smtpproxy_full(SMTPPROXY_FULL_DOCDIR "${SMTPPROXY_DOCDIR}")
smtpproxy_full(SMTPPROXY_FULL_SYSTEMDDIR "${SMTPPROXY_SYSTEMDDIR}")
smtpproxy_full(SMTPPROXY_FULL_SYSUSERSDIR "${SMTPPROXY_SYSUSERSDIR}")

# One staging directory per destination: installs of one build tree to
# different prefixes (cmake --install, cpack) may run at the same time.
string(MD5 SMTPPROXY_STAGE_KEY "$ENV{DESTDIR}|${CMAKE_INSTALL_PREFIX}")
set(SMTPPROXY_STAGE "${SMTPPROXY_STAGE_DIR}/${SMTPPROXY_STAGE_KEY}")
configure_file("${SMTPPROXY_DIST_DIR}/aservice-smtpproxy.service.in"
               "${SMTPPROXY_STAGE}/aservice-smtpproxy.service" @ONLY)
file(INSTALL "${SMTPPROXY_STAGE}/aservice-smtpproxy.service" "${SMTPPROXY_DIST_DIR}/aservice-smtpproxy.socket"
     DESTINATION "${SMTPPROXY_FULL_SYSTEMDDIR}")
file(REMOVE_RECURSE "${SMTPPROXY_STAGE}")
file(INSTALL "${SMTPPROXY_DIST_DIR}/sysusers-aservice.conf" DESTINATION "${SMTPPROXY_FULL_SYSUSERSDIR}"
     RENAME aservice.conf)

# The map file is the operator's once installed: a later install leaves it
# alone (the example stays in the documentation directory).
if(EXISTS "$ENV{DESTDIR}${SMTPPROXY_CONFDIR}/SmtpProxyAService.cfg")
  message(STATUS "Kept: $ENV{DESTDIR}${SMTPPROXY_CONFDIR}/SmtpProxyAService.cfg")
else()
  file(INSTALL "${SMTPPROXY_DIST_DIR}/SmtpProxyAService.cfg" DESTINATION "${SMTPPROXY_CONFDIR}")
endif()
