# Included by the install step: checks that each installed program in
# PROGRAMS ("<dir relative to the prefix, or absolute>/<name>=<identifier>")
# still verifies as signed by team TEAM for that identifier, with the build's
# own CODESIGN. Anything that rewrote the file after the build signed it (a
# run-time search path edited, a strip) fails the installation here, rather
# than leaving a helper that refuses its own client.
foreach(entry IN LISTS PROGRAMS)
  string(REGEX MATCH "^(.+)=([^=]+)$" matched "${entry}")
  if(NOT matched)
    message(FATAL_ERROR "verify-installed-signatures.cmake: bad entry ${entry}")
  endif()
  set(path "${CMAKE_MATCH_1}")
  set(identifier "${CMAKE_MATCH_2}")
  if(NOT IS_ABSOLUTE "${path}")
    set(path "${CMAKE_INSTALL_PREFIX}/${path}")
  endif()
  set(path "$ENV{DESTDIR}${path}")
  execute_process(
    COMMAND "${CODESIGN}" verify --requirement
            "anchor apple generic and identifier \"${identifier}\" and certificate leaf[field.1.2.840.113635.100.6.1.13] exists and certificate leaf[subject.OU] = \"${TEAM}\""
            "${path}"
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "the installed ${path} is not the signed program the build made:\n${output}")
  endif()
  message(STATUS "Verified: ${path} (${identifier})")
endforeach()
