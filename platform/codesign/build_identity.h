// The maker's identity as fixed at build time: the code-signing team identifier
// (ten upper-case letters or digits) and the trust anchors (PEM) that every
// signature must chain to. Both are constants of the build; nothing reads them
// from the environment or from files at run time.
#pragma once

#include <string_view>

namespace zelkakiv::BuildIdentity {

std::string_view teamIdentifier() noexcept;

// One or more PEM certificates.
std::string_view trustAnchorsPem() noexcept;

}  // namespace zelkakiv::BuildIdentity
