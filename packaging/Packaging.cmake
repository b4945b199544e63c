# The Debian package of the program, made by CPack's DEB generator from the
# install() rules (app/CMakeLists.txt) plus the files below and the
# maintainer script postrm; built by
#   scripts/build-deb.sh   (or: cpack -G DEB in a Release build folder)
# The version is the project's one version; the run-time dependencies are
# those dpkg-shlibdeps finds in the program and the helper.

include(GNUInstallDirs)

# The helper's polkit action names the helper by its installed path.
set(TALVEN_INSTALL_HELPER_PATH ${TALVEN_PACKAGE_PREFIX}/${TALVEN_HELPER_DIR}/${TALVEN_HELPER_NAME})
configure_file(${CMAKE_CURRENT_LIST_DIR}/net.talven.app.install-update.policy.in
  ${CMAKE_BINARY_DIR}/packaging/net.talven.app.install-update.policy @ONLY)
if(TALVEN_PACKAGE_FILES)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/net.talven.app.install-update.policy
    DESTINATION ${CMAKE_INSTALL_DATADIR}/polkit-1/actions)
endif()

# Debian's documentation of a package: its copyright, its changelog and the
# program's manual page, compressed reproducibly (no name, no time stamp).
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  COMMAND gzip -9n -c ${CMAKE_BINARY_DIR}/packaging/changelog > ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog
  VERBATIM)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/packaging/talven-app.1.gz
  COMMAND gzip -9n -c ${CMAKE_CURRENT_LIST_DIR}/talven-app.1 > ${CMAKE_BINARY_DIR}/packaging/talven-app.1.gz
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/talven-app.1
  VERBATIM)
add_custom_target(talven_package_docs ALL
  DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.gz ${CMAKE_BINARY_DIR}/packaging/talven-app.1.gz)
if(TALVEN_PACKAGE_FILES)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${TALVEN_PACKAGE_NAME})
  install(FILES ${CMAKE_BINARY_DIR}/packaging/talven-app.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${TALVEN_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${TALVEN_PACKAGE_PREFIX})
set(CPACK_PACKAGE_CONTACT "Talven <support@example.net>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "race timing over Talven radio timers")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "Talven App collects times from Talven radio timers through a radio modem on a
serial port, keeps them on disk, synchronises the timers' clocks, watches their
batteries and uploads the times to a club's account on the Moxen cloud timing
service.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Talven <support@example.net>")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Installing updates asks for the administrator's password through pkexec;
# without it the program runs and says that updates cannot be installed.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS pkexec)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# A purge also removes the update helper's folder under /var/lib.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/postrm)
set(CPACK_STRIP_FILES ON)
# Only what the install() rules name goes into the package, with the
# folders' usual modes.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
