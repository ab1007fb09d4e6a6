# The Debian package of the headless program (scripts/package): the program,
# its manual page, the systemd unit and the default configuration. It takes
# the install components "runtime" and "service" of the already built tree.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qrv-webauthn-server)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "qrv developers <qrv@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "WebAuthn (passkey) relying-party server over HTTPS")
set(CPACK_PACKAGE_DESCRIPTION
  "Headless WebAuthn relying-party server: registration and authentication\nendpoints, attestation checks, metadata lookups and a test page, run as a\nsystemd service.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# The unit and the configuration have absolute destinations (/lib, /etc).
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_CMAKE_PROJECTS
  "${CMAKE_BINARY_DIR};qrv;runtime;/"
  "${CMAKE_BINARY_DIR};qrv;service;/")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libssl3, libcurl4, libsqlite3-0, libpq5, libhiredis0.14, openssl, systemd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  "${PROJECT_SOURCE_DIR}/packaging/debian/conffiles;${PROJECT_SOURCE_DIR}/packaging/debian/postinst;${PROJECT_SOURCE_DIR}/packaging/debian/prerm;${PROJECT_SOURCE_DIR}/packaging/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/package)
include(CPack)
