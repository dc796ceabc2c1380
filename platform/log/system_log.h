// The system log of the helper's daemon mode: entries go to the system journal
// under the identifier of the subsystem, with the subsystem and the category
// as fields of their own. Writing never fails the caller: a journal that is
// not there loses the entry, as any system log may.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelkakiv {

class SystemLog {
 public:
  SystemLog(std::string subsystem, std::string category)
      : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

  void error(std::string_view message) const noexcept;

  // A warning with fields of its own, each a journal field name (upper-case
  // letters, digits and "_") and its value.
  using Fields = std::vector<std::pair<std::string, std::string>>;
  void warning(std::string_view message, const Fields& fields) const noexcept;

 private:
  std::string subsystem_;
  std::string category_;
};

}  // namespace zelkakiv
