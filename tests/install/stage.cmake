# A fresh staging install of the built tree (no rebuild).
file(REMOVE_RECURSE "${STAGE}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${STAGE}"
                RESULT_VARIABLE _result OUTPUT_QUIET)
if(NOT _result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${_result}")
endif()
foreach(_file include/qrv/qrvWebAuthn_Server.h include/qrv/qrvVersion.h lib/cmake/qrv/qrvConfig.cmake
              lib/cmake/qrv/qrvTargets.cmake lib/pkgconfig/qrv.pc lib/libqrv_webauthn.a bin/qrv-webauthn-server
              share/man/man1/qrv-webauthn-server.1)
  if(NOT EXISTS "${STAGE}/${_file}")
    message(FATAL_ERROR "the install lacks ${_file}")
  endif()
endforeach()
# The service's system files never go into a prefix.
if(EXISTS "${STAGE}/etc" OR EXISTS "${STAGE}/lib/systemd")
  message(FATAL_ERROR "a prefix install must not hold the service's /etc or /lib/systemd files")
endif()
