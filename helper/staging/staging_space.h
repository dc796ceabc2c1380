// StagingSpace: what a staging copy may use of the volume it is made on. The
// copy may use the space that unprivileged users may use (root's own reserved
// blocks stay untouched), less a reserve kept free for the system: 5% of the
// volume, at most kMaxStagingReserve. An input is measured before anything is
// copied, and every write of the copy is checked again, so an input that grows
// while it is copied cannot fill the volume either.
//
// Construction raises std::system_error when the volume cannot be examined;
// require raises HelperFailure::rejected("not enough space to stage input:
// needs N bytes, M available") when the bytes do not fit.
#pragma once

#include <cstdint>

namespace zelkakiv {

inline constexpr std::uint64_t kMaxStagingReserve = 1ull << 30;  // 1 GiB
inline constexpr std::uint64_t kStagingReserveDivisor = 20;      // 5% of the volume

class StagingSpace {
 public:
  // `directory`: any directory on the staging volume.
  explicit StagingSpace(int directory);

  // `bytes` more must fit now: before copying, what the whole copy will
  // allocate; during the copy, what is about to be written.
  void require(std::uint64_t bytes) const;

 private:
  std::uint64_t available() const;

  int directory_;
  std::uint64_t reserve_ = 0;
};

}  // namespace zelkakiv
