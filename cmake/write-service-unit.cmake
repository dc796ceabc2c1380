# Writes the helper's service unit with ExecStart naming where the helper
# really is. Run as a script (cmake -DTEMPLATE=... -DOUTPUT=... -DHELPER=...
# -P write-service-unit.cmake) for the build tree's copy, or included by the
# install step with those three variables set, for an installation.
#
# systemd runs that line as root, so the path is written in the unit syntax
# rather than pasted: "%" starts a specifier and white space, quotes and
# backslashes split or escape words, so a path holding any of them would name
# another program. Such a path is escaped and quoted.
foreach(var TEMPLATE OUTPUT HELPER)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "write-service-unit.cmake needs ${var}")
  endif()
endforeach()
if(NOT IS_ABSOLUTE "${HELPER}" OR HELPER MATCHES "[\r\n]")
  message(FATAL_ERROR "the helper's path in its unit must be absolute and on one line: ${HELPER}")
endif()

set(ZELKAKIV_HELPER_EXEC "${HELPER}")
string(REPLACE "%" "%%" ZELKAKIV_HELPER_EXEC "${ZELKAKIV_HELPER_EXEC}")
if(ZELKAKIV_HELPER_EXEC MATCHES "[ \t\"'\\\\]")
  string(REPLACE "\\" "\\\\" ZELKAKIV_HELPER_EXEC "${ZELKAKIV_HELPER_EXEC}")
  string(REPLACE "\"" "\\\"" ZELKAKIV_HELPER_EXEC "${ZELKAKIV_HELPER_EXEC}")
  set(ZELKAKIV_HELPER_EXEC "\"${ZELKAKIV_HELPER_EXEC}\"")
endif()
configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
