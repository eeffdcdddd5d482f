# The Debian package (cpack -G DEB, or scripts/package): everything the
# install rules install, for the prefix /usr, with the map file in
# /etc/aservice as a conffile. CPACK_SET_DESTDIR keeps the install's own
# prefix /usr, so that the unit names /usr paths and the map file's absolute
# /etc destination lands in the package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME smtpproxy)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "SMTP proxy: aservice-host with the SmtpProxyAService module")
# The extended description (the summary is its first line).
set(CPACK_PACKAGE_DESCRIPTION "A proxy for SMTP clients in front of relay mail servers: it takes the
client's connection, offers STARTTLS and SMTPS, applies access rules and
connection limits, and hands the session to a relay, introducing the
client by XPEHLO, XCLIENT or a PROXY protocol header.

The package holds the service host, the proxy module, the relay-sink test
relay, a systemd unit (neither enabled nor started on installation) and the
map file /etc/aservice/SmtpProxyAService.cfg to fill in.")
set(SMTPPROXY_PACKAGE_MAINTAINER "smtpproxy maintainers <smtpproxy@example.org>" CACHE STRING
    "Maintainer field of the Debian package")
set(CPACK_PACKAGE_CONTACT "${SMTPPROXY_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_SET_DESTDIR ON)
# Depends from the shared libraries the ELF files need (dpkg-shlibdeps);
# the platform library is the package's own, in its private directory.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "usr/${SMTPPROXY_INSTALL_PKGLIBDIR}")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${CMAKE_SOURCE_DIR}/dist/debian/conffiles;${CMAKE_SOURCE_DIR}/dist/debian/postinst;${CMAKE_SOURCE_DIR}/dist/debian/prerm;${CMAKE_SOURCE_DIR}/dist/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Stripped, as Debian ships programs (the debug info stays in the build tree).
set(CPACK_STRIP_FILES ON)
# Compressed manual pages, the copyright file and the changelog: only in the package.
# (A CPACK_ name: only those reach cpack.)
set(CPACK_SMTPPROXY_DEBIAN_DIR "${CMAKE_SOURCE_DIR}/dist/debian")
set(CPACK_PRE_BUILD_SCRIPTS "${CMAKE_SOURCE_DIR}/dist/PackageStage.cmake")
include(CPack)
