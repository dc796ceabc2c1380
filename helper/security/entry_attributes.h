// Owner and mode changes made on an entry itself, never on a name: in a folder
// that someone else can write, a name can be swapped for a link between two
// calls, and a call by name that follows it would change the link's target.
//
// openEntry opens `name` in `directory` as an O_PATH descriptor of the entry
// itself (a link stays a link); empty, with errno set, when it cannot.
// setOwner and setMode act on such a descriptor and return false (errno set)
// on failure; setMode refuses a link (EOPNOTSUPP), which has no mode of its own.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/posix/unique_fd.h"

namespace zelkakiv::OperationSecurity {

UniqueFd openEntry(int directory, const std::string& name) noexcept;

bool setOwner(int entry, uid_t uid, gid_t gid) noexcept;

bool setMode(int entry, mode_t mode) noexcept;

}  // namespace zelkakiv::OperationSecurity
