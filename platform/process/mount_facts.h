// The one mount a file of a process lies on, as that process sees it: its
// file system type and the device of its superblock. Looked up by itself
// (statmount) where the kernel offers it, otherwise found in the process's
// mountinfo, read only up to the mount's line and never beyond a fixed size:
// a process that holds thousands of mounts cannot make the lookup slow.
// Neither way calls into the file system's server.
//
// ProcessMounts::of returns nothing when the mount cannot be identified; it
// never throws.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process/process_handle.h"

namespace zelkakiv::process {

struct MountFacts {
  std::string type;
  // What the process's smaps shows as a mapped file's device: on btrfs each
  // subvolume's files report a device of their own, and on an overlay with
  // layers on several file systems each layer's do, but a mapping shows the
  // superblock's.
  dev_t superblockDevice = 0;
};

// The mounts of one process, each looked up once.
class ProcessMounts {
 public:
  explicit ProcessMounts(const ProcessHandle& process) : process_(process) {}

  // `file` is a descriptor (O_PATH will do) of a file the process reaches.
  std::optional<MountFacts> of(int file) noexcept;

  // The statx mask whose stx_mnt_id ofId takes: a file's identity and its
  // mount id then come from one statx.
  unsigned mountIdMask() noexcept;
  // The mount whose id a statx asked with mountIdMask() reported.
  std::optional<MountFacts> ofId(std::uint64_t mountId) noexcept;

 private:
  bool byStatmount() noexcept;

  const ProcessHandle& process_;
  bool namespaceKnown_ = false;
  std::optional<std::uint64_t> namespaceId_;
  std::vector<std::pair<std::uint64_t, std::optional<MountFacts>>> seen_;
};

// How mounts are looked up, decided once at the first use from what the
// running kernel offers.
enum class MountLookup { statmount, mountinfo };
MountLookup mountLookup() noexcept;

// The mount `mountId` of a mountinfo text, for tests.
std::optional<MountFacts> mountFactsInMountinfo(std::string_view mountinfo, std::uint64_t mountId);

inline constexpr std::size_t kMaxMountinfoBytes = 4 << 20;

}  // namespace zelkakiv::process
