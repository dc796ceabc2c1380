// The exec group as the system's group database names it: the number of the
// group `name` in the group file, or nullopt when the files are not root's
// alone or the group could be held other than by a clean start of a program
// installed set-group-ID to it (see execGroupFromDatabase). Never raises.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace zelkakiv::BuildIdentity {

// A number no process can hold: what execGroup() answers when the database
// names no usable exec group, so that every peer is refused.
inline constexpr gid_t kNoExecGroup = static_cast<gid_t>(-1);

// The files are read with their own parsers, never through NSS, whose other
// sources (a network directory) are not root's. Each must be a regular file
// owned by root and writable by nobody else. The group must appear under one
// number, and no group entry of that number may list members, nor may any
// user of the password file have it as primary group: a member could switch
// to it (newgrp) and pass it on as the saved group of any program.
std::optional<gid_t> execGroupFromDatabase(const std::string& name, const std::string& groupFile = "/etc/group",
                                           const std::string& passwdFile = "/etc/passwd") noexcept;

}  // namespace zelkakiv::BuildIdentity
