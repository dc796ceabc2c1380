# The Debian package: CPack's DEB generator packs what cmake/Install.cmake
# lays out, under /usr, with the maintainer scripts of packaging/debian/.
# scripts/package.sh builds it (cpack -G DEB) and checks it with lintian.
#
# The units are installed, not enabled: the manager's client registers them on
# request. Removal stops the helper and removes what registration linked, and
# leaves the plug-in folders, /private/var/db and any preserved staging
# directory in place (docs/man/zelkakiv-helper.8.scd).

# The package's version is the helper's own.
file(STRINGS ${PROJECT_SOURCE_DIR}/shared/helper_contract.h zk_version_line
     REGEX "kHelperVersion = \"[0-9]+\\.[0-9]+\\.[0-9]+\"")
string(REGEX MATCH "[0-9]+\\.[0-9]+\\.[0-9]+" ZELKAKIV_VERSION "${zk_version_line}")
if(NOT ZELKAKIV_VERSION)
  message(FATAL_ERROR "cannot read kHelperVersion from shared/helper_contract.h")
endif()
set(ZELKAKIV_DEB_REVISION 1)
set(ZELKAKIV_DEB_VERSION ${ZELKAKIV_VERSION}-${ZELKAKIV_DEB_REVISION})
set(ZELKAKIV_PACKAGE_MAINTAINER "Zel Ka Audio <packages@zelkaaudio.com>"
    CACHE STRING "Maintainer of the Debian package (name and address)")

# Debian wants its change log beside the copyright file, compressed without a
# name or time stamp inside.
set(zk_changelog ${CMAKE_BINARY_DIR}/packaging/changelog.Debian)
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in ${zk_changelog} @ONLY)
add_custom_command(OUTPUT ${zk_changelog}.gz
  COMMAND sh -c "\"$1\" -9n -c \"$2\" > \"$2.gz\"" sh ${ZELKAKIV_GZIP} ${zk_changelog}
  DEPENDS ${zk_changelog}
  COMMENT "Compressing the Debian change log"
  VERBATIM)
add_custom_target(zelkakiv-package-docs ALL DEPENDS ${zk_changelog}.gz)
install(FILES ${zk_changelog}.gz DESTINATION ${CMAKE_INSTALL_DOCDIR}
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME zelkakiv
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# The package's file, which tests/install builds and installs.
find_program(ZELKAKIV_DPKG dpkg REQUIRED)
execute_process(COMMAND ${ZELKAKIV_DPKG} --print-architecture
                OUTPUT_VARIABLE ZELKAKIV_DEB_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set(ZELKAKIV_DEB_PATH
    ${CMAKE_BINARY_DIR}/package/zelkakiv_${ZELKAKIV_DEB_VERSION}_${ZELKAKIV_DEB_ARCHITECTURE}.deb)

set(CPACK_GENERATOR DEB)
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_PACKAGE_NAME zelkakiv)
set(CPACK_PACKAGE_VERSION ${ZELKAKIV_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${ZELKAKIV_DEB_REVISION})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${ZELKAKIV_DEB_ARCHITECTURE})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_PACKAGE_CONTACT ${ZELKAKIV_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${ZELKAKIV_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies are what dpkg-shlibdeps finds the programs linked against.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# addgroup, for the postinst's exec group.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "privileged helper of the ZelKa Kiv audio plug-in manager")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "The root helper that installs the maker's signed audio plug-in bundles and
installer packages into the system's plug-in folders for the Kiv manager
application, and the command-line client the application runs to register
the helper with systemd and to call it. It serves only the maker's signed
client, acts only while the maker's signed application runs that client,
and verifies every bundle and package in a private staging directory first.
.
The helper's systemd units are installed but not enabled; the client's
register command enables them, with an administrator's approval.
Also contains zelkakiv-codesign, which signs and verifies executables and
bundles against the trust anchor built into the helper.")
# The postinst creates the build's exec group and makes the client
# set-group-ID to it.
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/postinst.in ${CMAKE_BINARY_DIR}/packaging/debian/postinst
               @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
               WORLD_EXECUTE)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_BINARY_DIR}/packaging/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
    ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The programs were stripped before they were signed; stripping them again
# would break their signatures.
set(CPACK_STRIP_FILES OFF)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
include(CPack)
