// ServiceError: a registration change that the service manager refused or
// that could not be asked for. It carries what the user is shown: a domain
// (the D-Bus error name), a code (the matching errno value) and a description.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace zelkakiv::servicemanagement {

class ServiceError : public std::runtime_error {
 public:
  ServiceError(std::string domain, int code, const std::string& description)
      : std::runtime_error(description), domain_(std::move(domain)), code_(code) {}

  // A failure on this side of the bus, described by an errno value: the domain
  // is the D-Bus error name that sd-bus gives that value.
  static ServiceError fromErrno(int err, const std::string& what);

  const std::string& domain() const noexcept { return domain_; }
  int code() const noexcept { return code_; }
  const char* description() const noexcept { return what(); }

 private:
  std::string domain_;
  int code_;
};

}  // namespace zelkakiv::servicemanagement
