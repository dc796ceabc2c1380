// The maker's identity: the code-signing team identifier (ten upper-case
// letters or digits) and the trust anchors (PEM) that every signature must
// chain to, constants of the build; and the member-less group the signed
// programs are installed set-group-ID to, whose name is the build's and whose
// number the package allocates (read from root's group file, exec_group.h).
// Nothing is read from the environment.
#pragma once

#include <sys/types.h>

#include <string_view>

namespace zelkakiv::BuildIdentity {

std::string_view teamIdentifier() noexcept;

// One or more PEM certificates.
std::string_view trustAnchorsPem() noexcept;

// The group that only a clean start of a signed program grants (its saved
// group id once the program dropped it as its effective one): the build's
// group name's number, looked up once; kNoExecGroup when unusable.
gid_t execGroup() noexcept;

}  // namespace zelkakiv::BuildIdentity
