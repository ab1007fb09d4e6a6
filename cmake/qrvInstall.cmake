# Installation: the libraries with their headers under include/qrv, the
# programs, a CMake package (qrvConfig.cmake with targets qrv::<name>) and a
# pkg-config file; the service files (systemd unit, /etc configuration) as a
# component of their own that only the Debian package takes.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QRV_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/qrv)
set(QRV_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/qrv)

# Library target -> the folders whose headers it publishes. The folders keep
# flat header names, so one include prefix serves them all.
set(_qrv_libraries
  "qrv_base:base"
  "qrv_json:json"
  "qrv_codecs:codecs"
  "qrv_crypto:crypto"
  "qrv_server_collections:"  # its headers live in server/
  "qrv_webauthn:webauthn|webauthn/attestation"
  "qrv_storage:storage"
  "qrv_server:server"
  "qrv_resources:resources"
  "qrv_webauthn_api:webauthn_api")

set(_qrv_targets)
foreach(_entry IN LISTS _qrv_libraries)
  string(REPLACE ":" ";" _parts "${_entry}")
  list(GET _parts 0 _target)
  list(LENGTH _parts _n)
  string(REGEX REPLACE "^qrv_" "" _export_name "${_target}")
  set_target_properties(${_target} PROPERTIES EXPORT_NAME ${_export_name} OUTPUT_NAME ${_target})
  # The source folders hold in the build tree only; installed users find the
  # headers under the one prefix.
  get_target_property(_dirs ${_target} INTERFACE_INCLUDE_DIRECTORIES)
  set(_wrapped)
  foreach(_dir IN LISTS _dirs)
    if(_dir MATCHES "^\\$<BUILD_INTERFACE:")
      list(APPEND _wrapped "${_dir}")
    else()
      list(APPEND _wrapped "$<BUILD_INTERFACE:${_dir}>")
    endif()
  endforeach()
  list(APPEND _wrapped "$<INSTALL_INTERFACE:${QRV_INSTALL_INCLUDEDIR}>")
  set_target_properties(${_target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${_wrapped}")
  if(_n GREATER 1)
    list(GET _parts 1 _folders)
    string(REPLACE "|" ";" _folders "${_folders}")
    foreach(_folder IN LISTS _folders)
      if(_folder)
        file(GLOB _headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${_folder}/*.h)
        install(FILES ${_headers} DESTINATION ${QRV_INSTALL_INCLUDEDIR} COMPONENT devel)
      endif()
    endforeach()
  endif()
  list(APPEND _qrv_targets ${_target})
endforeach()
install(FILES ${CMAKE_BINARY_DIR}/generated/qrvVersion.h DESTINATION ${QRV_INSTALL_INCLUDEDIR} COMPONENT devel)

install(TARGETS ${_qrv_targets} EXPORT qrvTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT devel
  INCLUDES DESTINATION ${QRV_INSTALL_INCLUDEDIR})
install(EXPORT qrvTargets NAMESPACE qrv:: DESTINATION ${QRV_INSTALL_CMAKEDIR} COMPONENT devel)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/qrvConfig.cmake.in
  ${CMAKE_BINARY_DIR}/generated/qrvConfig.cmake INSTALL_DESTINATION ${QRV_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/generated/qrvConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/generated/qrvConfig.cmake ${CMAKE_BINARY_DIR}/generated/qrvConfigVersion.cmake
  DESTINATION ${QRV_INSTALL_CMAKEDIR} COMPONENT devel)

# pkg-config: the static libraries in link order, their own dependencies
# through Requires (Boost's headers have no .pc and need nothing at link time).
set(_pc_libs)
foreach(_target qrv_webauthn_api qrv_resources qrv_server qrv_storage qrv_webauthn qrv_server_collections
                qrv_crypto qrv_codecs qrv_json qrv_base)
  string(APPEND _pc_libs " -l${_target}")
endforeach()
set(QRV_PC_LIBS "${_pc_libs}")
# Relocatable: the prefix is found from the .pc file's own folder.
file(RELATIVE_PATH QRV_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(${PROJECT_SOURCE_DIR}/cmake/qrv.pc.in ${CMAKE_BINARY_DIR}/generated/qrv.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/generated/qrv.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT devel)

# The programs and the headless program's manual page.
install(TARGETS qrv-webauthn-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
if(TARGET qrv-webauthn-window)
  install(TARGETS qrv-webauthn-window RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT window)
endif()
configure_file(${PROJECT_SOURCE_DIR}/packaging/qrv-webauthn-server.1.in
  ${CMAKE_BINARY_DIR}/generated/qrv-webauthn-server.1 @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/generated/qrv-webauthn-server.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)

# The service: absolute system paths, so never part of a plain install into a
# prefix; the Debian package asks for this component by name.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/qrv-webauthn-server.service
  DESTINATION /lib/systemd/system COMPONENT service EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/qrv-webauthn-server.conf
  DESTINATION /etc/qrv-webauthn-server COMPONENT service EXCLUDE_FROM_ALL)

include(${PROJECT_SOURCE_DIR}/cmake/qrvPackage.cmake)
