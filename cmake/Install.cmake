# What `cmake --install` lays out (and so what the Debian package holds),
# under the usual prefixes:
#
#   <bindir>/zelkakiv-xpc-client               signed, 0755; root:<exec group> 02755 once set up (below)
#   <bindir>/zelkakiv-codesign                 0755
#   <libexecdir>/zelkakiv/zelkakiv-helper      signed, 0755
#   <prefix>/lib/zelkakiv/systemd/com.zelkaaudio.kiv.helper.{socket,service}
#   <prefix>/lib/tmpfiles.d/zelkakiv.conf      (docs/man/zelkakiv-helper.8.scd says why)
#   <mandir>/man1/zelkakiv-{xpc-client,codesign}.1.gz, man8/zelkakiv-helper.8.gz
#   <docdir>/copyright, changelog.Debian.gz
#
# and, for the manager application (manager/), in two more components:
#
#   <libdir>/libzelkakiv-manager.so.1{,.0.0}         manager-runtime (stripped)
#   <libdir>/libzelkakiv-manager.so, <libdir>/pkgconfig/libzelkakiv-manager.pc,
#   <includedir>/zelkakiv/manager.h, <mandir>/man3/libzelkakiv-manager.3.gz
#                                                     manager-dev
#
# Everything else is the component "helper". <libdir> is the multiarch one
# (lib/x86_64-linux-gnu) on Debian, under /usr and /usr/local alike.
#
# The helper admits a client only when its executable, everything it maps and
# every directory above them is owned by root and not writable by group or
# others, and the client registers only unit files that are protected the
# same way. So every mode here is explicit (a builder's umask of 002 must not
# leave a group-writable directory), and an installation is made by root.
#
# The programs carry signatures over every byte of the file: they are
# installed exactly as built (no run-time search path editing, no
# stripping; the build already stripped them before signing), and the install
# step fails if an installed program no longer verifies.
include(GNUInstallDirs)
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME helper)

# The client finds its units as ../lib/zelkakiv/systemd from its own directory.
if(NOT CMAKE_INSTALL_BINDIR STREQUAL "bin")
  message(FATAL_ERROR "CMAKE_INSTALL_BINDIR must be \"bin\": the client finds the units it registers "
                      "in ../lib/zelkakiv/systemd from its own directory")
endif()
set(ZELKAKIV_INSTALL_UNITDIR lib/zelkakiv/systemd)
set(ZELKAKIV_INSTALL_HELPERDIR ${CMAKE_INSTALL_LIBEXECDIR}/zelkakiv)

set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(zk_program_permissions
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(zk_file_permissions OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

install(TARGETS zelkakiv-xpc-client zelkakiv-codesign
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} PERMISSIONS ${zk_program_permissions})
install(TARGETS zelkakiv-helper
        RUNTIME DESTINATION ${ZELKAKIV_INSTALL_HELPERDIR} PERMISSIONS ${zk_program_permissions})

# The service unit names the installed helper. It is written when installing,
# from the prefix of that installation (`cmake --install --prefix`, or /usr
# when CPack builds the package), not from the one configured.
install(FILES ${PROJECT_SOURCE_DIR}/helper/resources/com.zelkaaudio.kiv.helper.socket
        DESTINATION ${ZELKAKIV_INSTALL_UNITDIR} PERMISSIONS ${zk_file_permissions})
set(zk_installed_service ${CMAKE_BINARY_DIR}/install/com.zelkaaudio.kiv.helper.service)
install(CODE "
  set(TEMPLATE [[${PROJECT_SOURCE_DIR}/helper/resources/com.zelkaaudio.kiv.helper.service.in]])
  set(OUTPUT [[${zk_installed_service}]])
  set(HELPER [[${ZELKAKIV_INSTALL_HELPERDIR}/zelkakiv-helper]])
  if(NOT IS_ABSOLUTE \"\${HELPER}\")
    set(HELPER \"\${CMAKE_INSTALL_PREFIX}/\${HELPER}\")
  endif()
  include([[${PROJECT_SOURCE_DIR}/cmake/write-service-unit.cmake]])
")
install(FILES ${zk_installed_service} DESTINATION ${ZELKAKIV_INSTALL_UNITDIR} PERMISSIONS ${zk_file_permissions})

install(FILES ${PROJECT_SOURCE_DIR}/packaging/zelkakiv.tmpfiles
        DESTINATION lib/tmpfiles.d RENAME zelkakiv.conf PERMISSIONS ${zk_file_permissions})

install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR} PERMISSIONS ${zk_file_permissions})

# Every installed program must still carry a valid signature of the maker.
install(CODE "
  set(CODESIGN [[$<TARGET_FILE:zelkakiv-codesign>]])
  set(TEAM [[${ZELKAKIV_TEAM_ID}]])
  set(PROGRAMS
      [[${CMAKE_INSTALL_BINDIR}/zelkakiv-xpc-client=com.zelkaaudio.kiv.helper.client]]
      [[${ZELKAKIV_INSTALL_HELPERDIR}/zelkakiv-helper=com.zelkaaudio.kiv.helper]])
  include([[${PROJECT_SOURCE_DIR}/cmake/verify-installed-signatures.cmake]])
")

# The helper serves the client only when the kernel started it set-group-ID to
# the member-less exec group (ZELKAKIV_EXEC_GROUP_NAME, whose number the helper
# reads from /etc/group; see docs/peer-identity.md). The package's postinst
# creates the group and sets
# the mode with dpkg-statoverride; the package itself ships the file 0755, since
# its group does not exist when the files are unpacked. An installation
# straight into the system as root does the same when the group exists, and
# says what is missing otherwise. A staged installation (DESTDIR) is left to
# its package.
install(CODE "
  set(CLIENT \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/zelkakiv-xpc-client\")
  set(GID [[${ZELKAKIV_EXEC_GROUP_NAME}]])
  execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND getent group \${GID} RESULT_VARIABLE missing OUTPUT_QUIET)
  if(NOT \"\$ENV{DESTDIR}\" STREQUAL \"\")
  elseif(uid STREQUAL \"0\" AND missing EQUAL 0)
    execute_process(COMMAND chown root:\${GID} \${CLIENT} COMMAND_ERROR_IS_FATAL ANY)
    execute_process(COMMAND chmod 2755 \${CLIENT} COMMAND_ERROR_IS_FATAL ANY)
  else()
    message(WARNING \"\${CLIENT} must be owned by root and group \${GID} (without members), mode 02755, or the helper refuses it\")
  endif()
")

# libzelkakiv-manager. The library carries no signature: the application that
# maps it is what the helper judges, and it admits mapped code only when the
# file and every directory above it are root's and not writable by others.
# It is stripped when installed (debug information stays in the build tree).
if(CMAKE_LIBRARY_ARCHITECTURE AND CMAKE_INSTALL_LIBDIR STREQUAL "lib")
  set(ZELKAKIV_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE})
else()
  set(ZELKAKIV_INSTALL_LIBDIR ${CMAKE_INSTALL_LIBDIR})
endif()
install(TARGETS zelkakiv-manager
        LIBRARY DESTINATION ${ZELKAKIV_INSTALL_LIBDIR} PERMISSIONS ${zk_file_permissions}
                COMPONENT manager-runtime NAMELINK_COMPONENT manager-dev)
install(CODE "
  set(LIBRARY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${ZELKAKIV_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:zelkakiv-manager>\")
  execute_process(COMMAND [[${CMAKE_STRIP}]] --strip-unneeded --remove-section=.comment --remove-section=.note
                          \${LIBRARY} COMMAND_ERROR_IS_FATAL ANY)
" COMPONENT manager-runtime)
install(FILES ${PROJECT_SOURCE_DIR}/manager/include/zelkakiv/manager.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zelkakiv PERMISSIONS ${zk_file_permissions} COMPONENT manager-dev)
# The pkg-config file names the prefix of the installation, written when
# installing as the service unit is.
set(zk_installed_pc ${CMAKE_BINARY_DIR}/install/libzelkakiv-manager.pc)
install(CODE "
  set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
  set(libdir [[${ZELKAKIV_INSTALL_LIBDIR}]])
  set(includedir [[${CMAKE_INSTALL_INCLUDEDIR}]])
  set(version [[$<TARGET_PROPERTY:zelkakiv-manager,VERSION>]])
  configure_file([[${PROJECT_SOURCE_DIR}/manager/libzelkakiv-manager.pc.in]] [[${zk_installed_pc}]] @ONLY)
" COMPONENT manager-dev)
install(FILES ${zk_installed_pc} DESTINATION ${ZELKAKIV_INSTALL_LIBDIR}/pkgconfig
        PERMISSIONS ${zk_file_permissions} COMPONENT manager-dev)
