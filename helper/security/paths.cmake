# OperationSecurity's path rules: the plug-in folder table and name grammar,
# descriptor-relative file primitives, trusted directory opening and the
# redirected plug-in folder walk.
add_library(zk_security_paths STATIC
  ${CMAKE_CURRENT_LIST_DIR}/plugin_roots.cc
  ${CMAKE_CURRENT_LIST_DIR}/file_operations.cc
  ${CMAKE_CURRENT_LIST_DIR}/trusted_directory.cc
  ${CMAKE_CURRENT_LIST_DIR}/redirected_folder.cc)
target_include_directories(zk_security_paths PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(zk_security_paths PUBLIC zk_shared zk_posix zk_credentials PRIVATE PkgConfig::ICU PkgConfig::ACL)
target_link_libraries(zk_security INTERFACE zk_security_paths)
