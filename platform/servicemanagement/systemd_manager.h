// One connection to systemd's manager object on the system bus. Changing calls
// allow interactive authorization, so that polkit may ask an administrator to
// approve them. Every call but unitFileState raises ServiceError when the
// manager refuses it or cannot be reached; connect raises ServiceError when no
// system bus can be reached. unitFileState returns a bus error as its answer
// and raises only std::bad_alloc.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/servicemanagement/service_status.h"

struct sd_bus;

namespace zelkakiv::servicemanagement {

class SystemdManager {
 public:
  static SystemdManager connect();

  // The unit file's state, or the error the manager answered with.
  UnitFileAnswer unitFileState(const std::string& unitName);

  // Links unit files that lie outside the manager's search path into it.
  void linkUnitFiles(const std::vector<std::string>& paths);
  // Enables the unit files (by path or name) according to their install rules.
  void enableUnitFiles(const std::vector<std::string>& files);
  // Removes every link to the units, the ones of linkUnitFiles included.
  void disableUnitFiles(const std::vector<std::string>& names);
  // Makes the manager read its unit files anew.
  void reload();
  void startUnit(const std::string& name);
  void stopUnit(const std::string& name);

 private:
  struct BusDeleter {
    void operator()(sd_bus* bus) const noexcept;
  };
  explicit SystemdManager(sd_bus* bus) : bus_(bus) {}

  std::unique_ptr<sd_bus, BusDeleter> bus_;
};

}  // namespace zelkakiv::servicemanagement
