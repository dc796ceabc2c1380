// HelperFailure: the one error type that every check in the helper raises.
// It carries the refusal's code from the catalogue (shared/refusal.h) and the
// text the peer reads, the catalogue's text with its details filled in.
// missingDirectory is raised when a directory on the way to a plug-in folder
// does not exist.
#pragma once

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>

#include "shared/refusal.h"

namespace zelkakiv {

class HelperFailure : public std::runtime_error {
 public:
  enum class Kind { rejected, missingDirectory };

  static HelperFailure rejected(RefusalCode code, std::initializer_list<std::string_view> details = {});
  // A text outside the catalogue, given whole (RefusalCode::uncatalogued).
  static HelperFailure rejected(std::string message);
  static HelperFailure missingDirectory();

  RefusalCode code() const noexcept { return code_; }
  Kind kind() const noexcept {
    return code_ == RefusalCode::missingDirectory ? Kind::missingDirectory : Kind::rejected;
  }
  bool isMissingDirectory() const noexcept { return code_ == RefusalCode::missingDirectory; }

 private:
  HelperFailure(RefusalCode code, const std::string& text) : std::runtime_error(text), code_(code) {}
  RefusalCode code_;
};

}  // namespace zelkakiv
