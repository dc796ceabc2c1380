// The client's process-wide values. They are constants of the program: there is
// no configuration file, environment variable or option, so nothing a caller
// passes in can point the client at another service or another socket.
#pragma once

#include <string_view>

#include "shared/helper_contract.h"
#include "shared/wire_codec.h"

namespace zelkakiv::client {

// The name of the service description the registration commands act on.
inline constexpr std::string_view plistName = "com.zelkaaudio.kiv.helper.plist";

// The helper's service, and the socket it is served on (only root can create
// entries in /var/run, so nobody else can take the name).
inline constexpr std::string_view machServiceName = kZelKaKivHelperMachServiceName;
inline constexpr std::string_view kHelperSocketPath = Wire::kSocketPath;

}  // namespace zelkakiv::client
