# What `cmake --install` puts in place, and the Debian package built from it
# (./scripts/package). Only the relay itself is installed, never the test or
# client-mode builds.
include(GNUInstallDirs)

option(RELAY_INSTALL_SERVICE "install the systemd unit (it needs the package's relayhub user)" OFF)

install(TARGETS relayhub RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Manual pages are installed compressed, as man-db and Debian expect.
set(RELAY_MAN_GZ ${CMAKE_CURRENT_BINARY_DIR}/relayhub.1.gz)
add_custom_command(OUTPUT ${RELAY_MAN_GZ}
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/docs/relayhub.1 relayhub.1
  COMMAND gzip -9nf relayhub.1
  DEPENDS ${PROJECT_SOURCE_DIR}/docs/relayhub.1
  WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
add_custom_target(relayhub_man ALL DEPENDS ${RELAY_MAN_GZ})
install(FILES ${RELAY_MAN_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# What a Debian package carries beside the program: its copyright, its
# changelog (compressed, as Debian's tools expect) and, with the unit, the
# settings file it reads, a conffile that an upgrade never overwrites.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.in changelog.Debian @ONLY)
set(RELAY_CHANGELOG_GZ ${CMAKE_CURRENT_BINARY_DIR}/changelog.Debian.gz)
add_custom_command(OUTPUT ${RELAY_CHANGELOG_GZ}
  COMMAND gzip -9nkf changelog.Debian
  DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/changelog.Debian
  WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
add_custom_target(relayhub_changelog ALL DEPENDS ${RELAY_CHANGELOG_GZ})
install(FILES ${RELAY_CHANGELOG_GZ} DESTINATION ${CMAKE_INSTALL_DOCDIR})

if(RELAY_INSTALL_SERVICE)
  set(RELAY_INSTALL_FULL_BINDIR ${CMAKE_INSTALL_FULL_BINDIR})
  configure_file(${CMAKE_CURRENT_LIST_DIR}/relayhub.service.in relayhub.service @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/relayhub.service DESTINATION lib/systemd/system)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/default DESTINATION /etc/default RENAME relayhub)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME relayhub)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# A Debian revision: the package is not native to Debian (changelog.Debian.gz).
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "relayhub maintainers <maintainers@users.noreply.c-seed-0a3e1c30.example>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# adduser makes the service's user; the libraries come from shlibdeps.
set(CPACK_DEBIAN_PACKAGE_DEPENDS adduser)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS openssl)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "relay hub between TCP, TLS and WebSocket clients")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "relayhub listens on one TCP port and holds up to 32 clients at once. Each
client may speak plain TCP, TLS, WebSocket or WebSocket over TLS, recognised
from its first bytes. Whatever one client sends is unwrapped and handed to
every other client, wrapped again as that receiver needs.

The package carries a hardened systemd unit, relayhub.service, which is not
enabled on installation.")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_LIST_DIR}/postinst ${CMAKE_CURRENT_LIST_DIR}/prerm ${CMAKE_CURRENT_LIST_DIR}/postrm)
if(RELAY_INSTALL_SERVICE)
  list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/conffiles)
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
