// The code-signing seam: static code (a bundle directory or an executable
// file) checked against its signature and a requirement. The rest of the
// system sees only this interface; the implementation beside it is the Linux
// one (CMS signatures chained to this build's anchors, see docs/architecture.md).
//
// openStaticCode* raise std::system_error when the code cannot be opened and
// CodeSignatureError when it is neither a directory nor a regular file.
// checkValidity raises CodeSignatureError naming the first fault found;
// signingInformation raises CodeSignatureError when the code carries no
// readable signature.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/codesign/requirement.h"
#include "platform/posix/unique_fd.h"

namespace zelkakiv::codesign {

// Validity flags, with the platform's values.
inline constexpr std::uint32_t kCheckAllArchitectures = 1u << 0;
inline constexpr std::uint32_t kCheckNestedCode = 1u << 3;
inline constexpr std::uint32_t kStrictValidate = 1u << 4;

struct SigningInformation {
  bool bundle = false;
  std::string identifier;
  std::string teamIdentifier;  // organisational unit of the signer's certificate
  std::string signer;          // the signer's subject
  std::string infoPlistXml;    // empty when the code has none
};

class StaticCode {
 public:
  virtual ~StaticCode() = default;

  // Without flags only the code's own signature and files are checked;
  // kCheckNestedCode adds every nested bundle. Strict validation (unlisted
  // entries, special files, links that leave the bundle are faults) and all
  // architectures are always in force here. With requirement == nullptr the
  // signature must still chain to a trust anchor of this build.
  virtual void checkValidity(std::uint32_t flags, const Requirement* requirement) const = 0;

  virtual SigningInformation signingInformation() const = 0;
};

// path's last component is never followed if it is a link.
std::unique_ptr<StaticCode> openStaticCode(const std::string& path);
std::unique_ptr<StaticCode> openStaticCodeAt(int dirFd, const std::string& name);

// An executable already open for reading (e.g. a running process's image).
std::unique_ptr<StaticCode> staticCodeForExecutable(UniqueFd file);

// The CFBundleIdentifier of the Info.plist embedded in an executable open for
// reading, signed or not: it names a program, and proves nothing about it.
// Empty when the file is no executable of that shape or carries no such list;
// never throws but std::bad_alloc.
std::string embeddedBundleIdentifier(int executable);

}  // namespace zelkakiv::codesign
