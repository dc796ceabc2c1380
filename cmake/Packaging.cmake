# The Debian package: CPack's DEB generator packs what cmake/Install.cmake
# lays out, under /usr, with the maintainer scripts of packaging/debian/.
# scripts/package.sh builds it (cpack -G DEB) and checks it with lintian.
#
# One install component, one package (all from the source package zelkakiv,
# of one version):
#   helper           zelkakiv                    the helper, its client and tools
#   manager-runtime  libzelkakiv-manager1        the manager's library (its SONAME's number)
#   manager-dev      libzelkakiv-manager-dev     its header, link, pkg-config file, manual page
# The manager application's own package depends on libzelkakiv-manager1 and
# zelkakiv; its build on libzelkakiv-manager-dev.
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
# Every package carries the copyright file and change log of the source in
# its own documentation directory, and the overrides that apply to it.
set(ZELKAKIV_MANAGER_PACKAGE libzelkakiv-manager1)
set(ZELKAKIV_MANAGER_DEV_PACKAGE libzelkakiv-manager-dev)
foreach(component_package manager-runtime=${ZELKAKIV_MANAGER_PACKAGE} manager-dev=${ZELKAKIV_MANAGER_DEV_PACKAGE})
  string(REPLACE "=" ";" component_package ${component_package})
  list(GET component_package 0 component)
  list(GET component_package 1 package)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright ${zk_changelog}.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
          PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ COMPONENT ${component})
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/lintian-overrides.${package}
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ${package}
          PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ COMPONENT ${component})
endforeach()

# The package's file, which tests/install builds and installs.
find_program(ZELKAKIV_DPKG dpkg REQUIRED)
execute_process(COMMAND ${ZELKAKIV_DPKG} --print-architecture
                OUTPUT_VARIABLE ZELKAKIV_DEB_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set(ZELKAKIV_DEB_PATH
    ${CMAKE_BINARY_DIR}/package/zelkakiv_${ZELKAKIV_DEB_VERSION}_${ZELKAKIV_DEB_ARCHITECTURE}.deb)
set(ZELKAKIV_MANAGER_DEB_PATH
    ${CMAKE_BINARY_DIR}/package/${ZELKAKIV_MANAGER_PACKAGE}_${ZELKAKIV_DEB_VERSION}_${ZELKAKIV_DEB_ARCHITECTURE}.deb)
set(ZELKAKIV_MANAGER_DEV_DEB_PATH
    ${CMAKE_BINARY_DIR}/package/${ZELKAKIV_MANAGER_DEV_PACKAGE}_${ZELKAKIV_DEB_VERSION}_${ZELKAKIV_DEB_ARCHITECTURE}.deb)

set(CPACK_GENERATOR DEB)
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL helper manager-runtime manager-dev)
set(CPACK_PACKAGE_NAME zelkakiv)
set(CPACK_DEBIAN_HELPER_PACKAGE_NAME zelkakiv)
set(CPACK_DEBIAN_MANAGER-RUNTIME_PACKAGE_NAME ${ZELKAKIV_MANAGER_PACKAGE})
set(CPACK_DEBIAN_MANAGER-DEV_PACKAGE_NAME ${ZELKAKIV_MANAGER_DEV_PACKAGE})
set(CPACK_DEBIAN_PACKAGE_SOURCE zelkakiv)
set(CPACK_PACKAGE_VERSION ${ZELKAKIV_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${ZELKAKIV_DEB_REVISION})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${ZELKAKIV_DEB_ARCHITECTURE})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_PACKAGE_CONTACT ${ZELKAKIV_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${ZELKAKIV_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_HELPER_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_MANAGER-RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_MANAGER-DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies are what dpkg-shlibdeps finds the programs linked against.
set(CPACK_DEBIAN_HELPER_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_MANAGER-RUNTIME_PACKAGE_SHLIBDEPS ON)
# addgroup, for the postinst's exec group; libX11, which the client loads only
# to list windows (dpkg-shlibdeps cannot see it).
set(CPACK_DEBIAN_HELPER_PACKAGE_DEPENDS "adduser, libx11-6")
set(CPACK_DEBIAN_MANAGER-DEV_PACKAGE_DEPENDS "${ZELKAKIV_MANAGER_PACKAGE} (= ${ZELKAKIV_DEB_VERSION})")
# The library's shlibs file makes a program built against it depend on at
# least this version; the ldconfig trigger replaces ldconfig calls.
# (CPack has no per-package switch for it; the other packages hold no
# shared library, so they get no shlibs file.)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# Each description's first line is its package's summary.
set(CPACK_DEBIAN_MANAGER-RUNTIME_DESCRIPTION "ZelKa Kiv manager's side of the helper's hand-off
The library the Kiv manager application uses to prove its clean start to the
privileged helper (zelkakiv) and to start the helper's client with a
single-use ticket, so that the helper changes the system only for a client
the application's own code started.")
set(CPACK_DEBIAN_MANAGER-DEV_DESCRIPTION "ZelKa Kiv manager's side of the helper's hand-off (development files)
The C header (usable from C++), the link to the shared library, the
pkg-config file and the manual page libzelkakiv-manager(3), for building the
Kiv manager application against libzelkakiv-manager1.")
set(CPACK_DEBIAN_HELPER_DESCRIPTION "privileged helper of the ZelKa Kiv audio plug-in manager
The root helper that installs the maker's signed audio plug-in bundles and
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
set(CPACK_DEBIAN_HELPER_PACKAGE_CONTROL_EXTRA
    ${CMAKE_BINARY_DIR}/packaging/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
    ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_MANAGER-RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The programs were stripped before they were signed; stripping them again
# would break their signatures.
set(CPACK_STRIP_FILES OFF)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
include(CPack)
