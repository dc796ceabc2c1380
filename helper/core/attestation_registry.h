// AttestationRegistry: the manager application incarnations that proved a
// clean start on their own connection (docs/peer-identity.md, "The hand-off").
// An attestation is bound to the manager's whole token, so it ends when the
// process exits or executes another program, and its pidfs inode is never
// reused while the system runs. Attestations outlive the daemon in a
// root-only directory under /run (cleared at boot): a manager that gave up
// its start group after attesting keeps its standing across a restart of the
// helper. Never throws; a registry that cannot write keeps attestations in
// memory only.
#pragma once

#include <mutex>
#include <set>
#include <string>

#include "platform/posix/unique_fd.h"
#include "platform/process/process_token.h"

namespace zelkakiv {

inline constexpr const char* kAttestationDirectory = "/run/zelkakiv-helper/attested";

class AttestationRegistry {
 public:
  explicit AttestationRegistry(std::string directory = kAttestationDirectory);

  // Records an attestation, and forgets those whose processes are gone.
  void record(const process::ProcessToken& manager) noexcept;
  bool attested(const process::ProcessToken& manager) noexcept;

 private:
  int directory();
  void forgetEnded(int dir) noexcept;

  std::mutex mutex_;
  std::string path_;
  UniqueFd directory_;
  std::set<process::ProcessToken::Bytes> known_;
};

// The registry of the daemon.
AttestationRegistry& attestationRegistry();

}  // namespace zelkakiv
