// The maker's identity as fixed at build time: the code-signing team identifier
// (ten upper-case letters or digits), the trust anchors (PEM) that every
// signature must chain to, and the member-less group the signed programs are
// installed set-group-ID to. All are constants of the build; nothing reads
// them from the environment or from files at run time.
#pragma once

#include <sys/types.h>

#include <string_view>

namespace zelkakiv::BuildIdentity {

std::string_view teamIdentifier() noexcept;

// One or more PEM certificates.
std::string_view trustAnchorsPem() noexcept;

// The group that only a clean start of a signed program grants (its saved
// group id once the program dropped it as its effective one).
gid_t execGroup() noexcept;

}  // namespace zelkakiv::BuildIdentity
