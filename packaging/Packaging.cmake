# Installation layout and the Debian package.
#
#   cmake --install BUILD                  installs the programs, the manual
#                                          pages, shell completions, the
#                                          systemd unit and /etc/quellar/args
#   (cd BUILD && cpack -G DEB)             builds quellar_<version>_<arch>.deb
#
# scripts/package does both with the flags Debian expects and runs lintian.

if(NOT TARGET quellar)
  return()
endif()

set(QUELLAR_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})
set(QUELLAR_GENERATED_DIR ${CMAKE_BINARY_DIR}/packaging)

set(CPACK_PACKAGE_NAME quellar)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(QUELLAR_PACKAGE_MAINTAINER "Quellar maintainers <maintainers@quellar.example.org>" CACHE STRING
  "Maintainer of the Debian package (name <address>)")
set(CPACK_PACKAGE_CONTACT ${QUELLAR_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_VENDOR "The Quellar authors")

# The manual page, the changelog and the completions are made at build time:
# the manual page and the completions by running the freshly built program.
file(MAKE_DIRECTORY ${QUELLAR_GENERATED_DIR})
configure_file(${QUELLAR_PACKAGING_DIR}/changelog.in ${QUELLAR_GENERATED_DIR}/changelog @ONLY)
configure_file(${QUELLAR_PACKAGING_DIR}/quellar-adjust.1 ${QUELLAR_GENERATED_DIR}/quellar-adjust.1 COPYONLY)
if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
  set(_quellar_run ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:quellar>)
else()
  set(_quellar_run $<TARGET_FILE:quellar>)
endif()
set(_quellar_generated
  ${QUELLAR_GENERATED_DIR}/quellar.1.gz ${QUELLAR_GENERATED_DIR}/quellar-adjust.1.gz
  ${QUELLAR_GENERATED_DIR}/quellar.bash ${QUELLAR_GENERATED_DIR}/_quellar
  ${QUELLAR_GENERATED_DIR}/changelog.gz)
add_custom_command(OUTPUT ${_quellar_generated}
  COMMAND ${CMAKE_COMMAND} "-DQUELLAR=${_quellar_run}" "-DOUT=${QUELLAR_GENERATED_DIR}"
          -P ${QUELLAR_PACKAGING_DIR}/generate.cmake
  DEPENDS quellar ${QUELLAR_PACKAGING_DIR}/generate.cmake
          ${QUELLAR_GENERATED_DIR}/quellar-adjust.1 ${QUELLAR_GENERATED_DIR}/changelog
  COMMENT "Generating the manual pages and shell completions of quellar"
  VERBATIM)
# Built by default; `ninja quellar-docs` builds quellar and these alone.
add_custom_target(quellar-docs ALL DEPENDS ${_quellar_generated})

install(FILES ${QUELLAR_GENERATED_DIR}/quellar.1.gz ${QUELLAR_GENERATED_DIR}/quellar-adjust.1.gz
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${QUELLAR_GENERATED_DIR}/quellar.bash
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME quellar)
install(FILES ${QUELLAR_GENERATED_DIR}/_quellar
  DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
set(QUELLAR_SYSTEMD_UNIT_DIR lib/systemd/system CACHE STRING
  "Where the systemd unit goes (relative to the prefix, or absolute)")
install(FILES ${QUELLAR_PACKAGING_DIR}/quellar.service DESTINATION ${QUELLAR_SYSTEMD_UNIT_DIR})
# /etc/quellar when the prefix is /usr, PREFIX/etc/quellar otherwise.
install(FILES ${QUELLAR_PACKAGING_DIR}/args DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/quellar)
install(FILES ${QUELLAR_PACKAGING_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/quellar)
# A native package: its changelog is changelog.gz.
install(FILES ${QUELLAR_GENERATED_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/quellar)
file(GLOB _quellar_docs ${PROJECT_SOURCE_DIR}/docs/*.md)
if(_quellar_docs)
  install(FILES ${_quellar_docs} DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/quellar)
endif()

# Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_PACKAGE_NAME quellar)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "per-project PromQL proxy in front of Prometheus")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Quellar answers the Prometheus query API (instant and range queries) and lets
every caller see the metrics of its own OpenStack project only. Callers are
authenticated by a Keystone token or by a session cookie checked by a session
backend; every series selector of their PromQL is confined to their project
before the query is forwarded. Administrators may ask for all projects.
.
The package holds quellar, the quellar-adjust tool, manual pages, shell
completions and a hardened systemd unit (not enabled on installation).")
find_program(DPKG_CMD dpkg)
if(DPKG_CMD)
  execute_process(COMMAND ${DPKG_CMD} --print-architecture
    OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The arguments file is the administrator's: upgrades keep their edits.
file(WRITE ${QUELLAR_GENERATED_DIR}/conffiles "${CMAKE_INSTALL_FULL_SYSCONFDIR}/quellar/args\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${QUELLAR_GENERATED_DIR}/conffiles)
# Only the files of the program, not those of the build or test tools.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};ALL;/")

include(CPack)
