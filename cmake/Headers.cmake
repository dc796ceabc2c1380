# zelkakiv_headers(TARGET [INTERFACE header...]): the headers TARGET exports.
#
# A library's users see only the headers listed under INTERFACE (every header
# of the library's directory when none are listed); the library's own sources
# see every header of its directory. Both sets are links to the source files,
# laid out under the tree's own paths in directories of the target's own in the
# build tree, so `#include "platform/posix/unique_fd.h"` is spelled as always
# but finds only what the libraries a target links export: an include that runs
# against the layering of docs/architecture.md fails to compile.
function(zelkakiv_headers target)
  cmake_parse_arguments(H "" "" "INTERFACE" ${ARGN})
  file(RELATIVE_PATH area ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB every RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  if(NOT H_INTERFACE)
    set(H_INTERFACE ${every})
  endif()
  set(public ${CMAKE_BINARY_DIR}/include/${target})
  set(private ${CMAKE_BINARY_DIR}/include-private/${target})
  file(REMOVE_RECURSE ${public} ${private})
  file(MAKE_DIRECTORY ${public}/${area} ${private}/${area})
  foreach(header ${H_INTERFACE})
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${header})
      message(FATAL_ERROR "${target}: no header ${area}/${header}")
    endif()
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/${header} ${public}/${area}/${header} SYMBOLIC)
  endforeach()
  foreach(header ${every})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/${header} ${private}/${area}/${header} SYMBOLIC)
  endforeach()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${public})
  else()
    target_include_directories(${target} PUBLIC ${public} PRIVATE ${private})
  endif()
endfunction()
