// HelperFailure: the one error type that every check in the helper raises.
// rejected(message) carries a fixed or composed text; missingDirectory is raised
// when a directory on the way to a plug-in folder does not exist.
#pragma once

#include <stdexcept>
#include <string>

namespace zelkakiv {

class HelperFailure : public std::runtime_error {
 public:
  enum class Kind { rejected, missingDirectory };

  static HelperFailure rejected(std::string message);
  static HelperFailure missingDirectory();

  Kind kind() const noexcept { return kind_; }
  bool isMissingDirectory() const noexcept { return kind_ == Kind::missingDirectory; }

 private:
  HelperFailure(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
  Kind kind_;
};

inline constexpr const char* kMissingDirectoryText = "plugin directory does not exist";

}  // namespace zelkakiv
