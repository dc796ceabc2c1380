# Build-time identity of the maker. A release build sets both; a development
# build gets a fixed team identifier and a PKI generated into the build tree.
set(ZELKAKIV_TEAM_ID "ZKDEV00001" CACHE STRING "Code-signing team identifier of the maker (ten upper-case letters or digits)")
set(ZELKAKIV_TRUST_ANCHOR "" CACHE FILEPATH "PEM file with the trust anchor(s) that signatures must chain to; empty = development PKI")

if(NOT ZELKAKIV_TEAM_ID MATCHES "^[A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9]$")
  message(FATAL_ERROR "ZELKAKIV_TEAM_ID must be ten upper-case letters or digits")
endif()
