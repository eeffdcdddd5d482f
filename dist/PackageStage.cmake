# Runs in cpack after the install into the staging directory and before the
# .deb is made (CPACK_PRE_BUILD_SCRIPTS): what Debian wants of a package and
# a plain cmake --install does not. Manual pages compressed, and the
# copyright file and changelog in the documentation directory.
set(stage "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
set(debian "${CPACK_SMTPPROXY_DEBIAN_DIR}")
set(docdir "${stage}/usr/share/doc/${CPACK_PACKAGE_NAME}")

file(GLOB_RECURSE pages "${stage}/usr/share/man/*")
foreach(page IN LISTS pages)
  if(NOT page MATCHES "\\.gz$")
    execute_process(COMMAND gzip -9n "${page}" COMMAND_ERROR_IS_FATAL ANY)
  endif()
endforeach()

# (file(COPY), not file(INSTALL): cpack sets DESTDIR, which file(INSTALL) adds.)
file(COPY "${debian}/copyright" DESTINATION "${docdir}")
configure_file("${debian}/changelog.in" "${docdir}/changelog" @ONLY)
execute_process(COMMAND gzip -9n "${docdir}/changelog" COMMAND_ERROR_IS_FATAL ANY)
