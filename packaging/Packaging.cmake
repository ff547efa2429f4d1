# Installation layout and the Debian package.
#
#   cmake --install BUILD                  installs the programs, the manual
#                                          pages, shell completions, the
#                                          systemd unit and SYSCONFDIR/quellar/args
#
# The unit and the arguments file name the directories of CMAKE_INSTALL_PREFIX
# given when the build is configured (with /usr: /usr/bin/quellar and
# /etc/quellar/args); choose the prefix then, not with cmake --install --prefix.
#   (cd BUILD && cpack -G DEB)             builds quellar_<version>_<arch>.deb
#
# scripts/package does both with the flags Debian expects and runs lintian.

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
set(QUELLAR_FULL_BINDIR ${CMAKE_INSTALL_FULL_BINDIR})
set(QUELLAR_FULL_DOCDIR ${CMAKE_INSTALL_FULL_DATADIR}/doc/quellar)
set(QUELLAR_ARGS_FILE ${CMAKE_INSTALL_FULL_SYSCONFDIR}/quellar/args)
configure_file(${QUELLAR_PACKAGING_DIR}/quellar.service.in ${QUELLAR_GENERATED_DIR}/quellar.service @ONLY)
configure_file(${QUELLAR_PACKAGING_DIR}/args.in ${QUELLAR_GENERATED_DIR}/args @ONLY)
if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
  set(_quellar_run ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:quellar>)
  set(_quellar_adjust_run ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:quellar-adjust>)
else()
  set(_quellar_run $<TARGET_FILE:quellar>)
  set(_quellar_adjust_run $<TARGET_FILE:quellar-adjust>)
endif()
set(_quellar_generated
  ${QUELLAR_GENERATED_DIR}/quellar.1.gz ${QUELLAR_GENERATED_DIR}/quellar-adjust.1.gz
  ${QUELLAR_GENERATED_DIR}/quellar.bash ${QUELLAR_GENERATED_DIR}/_quellar
  ${QUELLAR_GENERATED_DIR}/changelog.gz)
add_custom_command(OUTPUT ${_quellar_generated}
  COMMAND ${CMAKE_COMMAND} "-DQUELLAR=${_quellar_run}" "-DQUELLAR_ADJUST=${_quellar_adjust_run}"
          "-DOUT=${QUELLAR_GENERATED_DIR}" -P ${QUELLAR_PACKAGING_DIR}/generate.cmake
  DEPENDS quellar quellar-adjust ${QUELLAR_PACKAGING_DIR}/generate.cmake ${QUELLAR_GENERATED_DIR}/changelog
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
install(FILES ${QUELLAR_GENERATED_DIR}/quellar.service DESTINATION ${QUELLAR_SYSTEMD_UNIT_DIR})
# /etc/quellar when the prefix is /usr, /etc/opt/... for /opt/..., PREFIX/etc/quellar otherwise.
install(FILES ${QUELLAR_GENERATED_DIR}/args DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/quellar)
install(FILES ${QUELLAR_PACKAGING_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/quellar)
# A drop-in for ports below 1024 (docs/configuration.md).
install(FILES ${QUELLAR_PACKAGING_DIR}/privileged-port.conf DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/quellar/examples)
# A native package: its changelog is changelog.gz.
install(FILES ${QUELLAR_GENERATED_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/quellar)
install(FILES
  ${PROJECT_SOURCE_DIR}/docs/configuration.md
  ${PROJECT_SOURCE_DIR}/docs/deployment.md
  ${PROJECT_SOURCE_DIR}/docs/grafana.md
  ${PROJECT_SOURCE_DIR}/docs/logging.md
  ${PROJECT_SOURCE_DIR}/docs/security.md
  ${PROJECT_SOURCE_DIR}/docs/troubleshooting.md
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/quellar)

# Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_PACKAGE_NAME quellar)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The maintainer scripts call deb-systemd-helper; without ca-certificates no
# Keystone or session backend certificate verifies and every validation fails.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "init-system-helpers (>= 1.54~)")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ca-certificates")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "per-project PromQL proxy in front of Prometheus")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Quellar answers the Prometheus query API (instant and range queries) and lets
every caller see the metrics of its own OpenStack project only. Callers are
authenticated by a Keystone token or by a session cookie checked by a session
backend; every series selector of their PromQL is confined to their project
before the query is forwarded. Administrators may ask for all projects.
.
The package holds quellar, the quellar-adjust tool, manual pages, shell
completions and a hardened systemd unit (neither enabled nor started on
installation; restarted on upgrade when running).")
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
file(WRITE ${QUELLAR_GENERATED_DIR}/conffiles "${QUELLAR_ARGS_FILE}\n")
# The systemd handling debhelper's dh_installsystemd generates for a unit that
# is neither enabled nor started on installation: try-restart on upgrade, stop
# on removal, its state and masks cleaned up on purge, daemon-reload.
foreach(script postinst prerm postrm)
  configure_file(${QUELLAR_PACKAGING_DIR}/${script}.in ${QUELLAR_GENERATED_DIR}/${script} @ONLY)
endforeach()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${QUELLAR_GENERATED_DIR}/conffiles
  ${QUELLAR_GENERATED_DIR}/postinst ${QUELLAR_GENERATED_DIR}/prerm ${QUELLAR_GENERATED_DIR}/postrm)
# Only the files of the program, not those of the build or test tools.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};ALL;/")

include(CPack)
