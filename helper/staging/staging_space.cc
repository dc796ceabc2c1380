#include "helper/staging/staging_space.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <string>

#include "platform/posix/system_error.h"
#include "shared/helper_failure.h"

namespace zelkakiv {

namespace {

struct statvfs examine(int directory) {
  struct statvfs volume {};
  if (::fstatvfs(directory, &volume) != 0) throwErrno("cannot examine the staging volume");
  return volume;
}

void refuse(std::uint64_t needed, std::uint64_t available) {
  throw HelperFailure::rejected(RefusalCode::stagingSpaceShort, {std::to_string(needed), std::to_string(available)});
}

}  // namespace

StagingSpace::StagingSpace(int directory) : directory_(directory) {
  const struct statvfs volume = examine(directory);
  const std::uint64_t size = static_cast<std::uint64_t>(volume.f_blocks) * volume.f_frsize;
  reserve_ = std::min(kMaxStagingReserve, size / kStagingReserveDivisor);
}

std::uint64_t StagingSpace::available() const {
  const struct statvfs volume = examine(directory_);
  // f_bavail: what an unprivileged user could still write. Root could write
  // into the blocks reserved for it, but those exist so the system keeps
  // working when users fill the disk; staging a user's input must not take them.
  const std::uint64_t free = static_cast<std::uint64_t>(volume.f_bavail) * volume.f_frsize;
  return free > reserve_ ? free - reserve_ : 0;
}

void StagingSpace::require(std::uint64_t bytes) const {
  const std::uint64_t room = available();
  if (bytes > room) refuse(bytes, room);
}

}  // namespace zelkakiv
