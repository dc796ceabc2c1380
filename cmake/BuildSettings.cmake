# Build-time identity of the maker. A release build sets both; a development
# build gets a fixed team identifier and a PKI generated into the build tree.
set(ZELKAKIV_TEAM_ID "ZKDEV00001" CACHE STRING "Code-signing team identifier of the maker (ten upper-case letters or digits)")
set(ZELKAKIV_TRUST_ANCHOR "" CACHE FILEPATH "PEM file with the trust anchor(s) that signatures must chain to; empty = development PKI")

if(NOT ZELKAKIV_TEAM_ID MATCHES "^[A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9]$")
  message(FATAL_ERROR "ZELKAKIV_TEAM_ID must be ten upper-case letters or digits")
endif()

# The group the signed programs (the client, and the manager application) are
# installed set-group-ID to. It has no members: the only processes that hold
# it are ones the kernel started from those files cleanly, since the kernel
# withholds set-group-ID under an unprivileged tracer, under no_new_privs, on
# a nosuid mount and in a user namespace. The helper requires it as the saved
# group of the client and of its parent (docs/peer-identity.md). The package
# allocates it by name from the system range (addgroup --system), and the
# helper reads its number from /etc/group at start. ZELKAKIV_EXEC_GROUP_ID is
# the number the test sandbox and the demo give it.
set(ZELKAKIV_EXEC_GROUP_NAME "zelkakiv-exec" CACHE STRING
    "Name of the member-less group the signed programs are installed set-group-ID to")
set(ZELKAKIV_EXEC_GROUP_ID "64987" CACHE STRING "Number of ZELKAKIV_EXEC_GROUP_NAME in the test sandbox")

if(NOT ZELKAKIV_EXEC_GROUP_ID MATCHES "^[1-9][0-9]*$" OR ZELKAKIV_EXEC_GROUP_ID GREATER_EQUAL 4294967295)
  message(FATAL_ERROR "ZELKAKIV_EXEC_GROUP_ID must be a group number from 1 to 4294967294")
endif()
if(NOT ZELKAKIV_EXEC_GROUP_NAME MATCHES "^[a-z_][a-z0-9_-]*$")
  message(FATAL_ERROR "ZELKAKIV_EXEC_GROUP_NAME must be a valid group name")
endif()
