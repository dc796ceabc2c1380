# OperationSecurity signature checks: bundles through the code-signing layer,
# packages by judging the output of the system's checkers (ICU regex).
add_library(zk_security_signatures STATIC ${CMAKE_CURRENT_LIST_DIR}/signature_verification.cc)
target_include_directories(zk_security_signatures PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(zk_security_signatures PUBLIC zk_shared PRIVATE zk_codesign PkgConfig::ICU)
target_link_libraries(zk_security INTERFACE zk_security_signatures)
