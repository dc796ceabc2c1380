// Signing: writes the signature of a bundle (Contents/_CodeSignature) or
// appends one to an executable, replacing an earlier signature. A bundle's
// identifier is `identifier` if given, else its Contents/Info.plist
// CFBundleIdentifier; an executable's is always the CFBundleIdentifier of its
// embedded .info_plist section, so that it is covered by the signature.
// Raises CodeSignatureError (and std::system_error for file errors).
#pragma once

#include <string>

#include "platform/codesign/signing_identity.h"

namespace zelkakiv::codesign {

void signCode(const std::string& path, const SigningIdentity& identity, const std::string& identifier = {});

}  // namespace zelkakiv::codesign
