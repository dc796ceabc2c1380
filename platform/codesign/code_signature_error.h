// CodeSignatureError: raised by the code-signing layer when code is unsigned,
// its signature is malformed or does not match, it does not chain to a trust
// anchor of this build, or it does not satisfy a requirement. what() names the
// first fault found, for diagnostics; callers decide what to show to a peer.
#pragma once

#include <stdexcept>
#include <string>

namespace zelkakiv::codesign {

class CodeSignatureError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A requirement text that does not parse.
class RequirementSyntaxError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace zelkakiv::codesign
