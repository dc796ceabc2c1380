// PeerCredentials: who is on the other end of a connection, as the kernel
// reported it when the connection was made: user, primary group and
// supplementary groups. A plain value; nothing here checks it.
#pragma once

#include <sys/types.h>

#include <vector>

namespace zelkakiv {

struct PeerCredentials {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  friend bool operator==(const PeerCredentials&, const PeerCredentials&) = default;
};

}  // namespace zelkakiv
