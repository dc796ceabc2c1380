// The kernel interfaces that look up one mount (Linux 6.8 and later, another
// mount namespace's from 6.11), spelled out once from the kernel's UAPI
// because Debian's headers predate them.
#pragma once

#include <linux/ioctl.h>

#include <cstdint>

namespace zelkakiv::process::uapi {

inline constexpr long kStatmountSyscall = 457;          // __NR_statmount, the same on every architecture but alpha and mips
inline constexpr unsigned kStatxMntIdUnique = 0x4000;   // STATX_MNT_ID_UNIQUE
inline constexpr std::uint64_t kStatmountSbBasic = 0x1;  // STATMOUNT_SB_BASIC
inline constexpr std::uint64_t kStatmountFsType = 0x20;  // STATMOUNT_FS_TYPE
inline constexpr std::uint32_t kMntIdReqSizeVer0 = 24;  // MNT_ID_REQ_SIZE_VER0
inline constexpr std::uint32_t kMntIdReqSizeVer1 = 32;  // MNT_ID_REQ_SIZE_VER1: with mnt_ns_id
inline constexpr unsigned long kNsGetMntnsId = _IOR(0xb7, 0x5, std::uint64_t);  // NS_GET_MNTNS_ID

struct MntIdReq {
  std::uint32_t size;
  std::uint32_t spare;
  std::uint64_t mntId;
  std::uint64_t param;
  std::uint64_t mntNsId;
};

// The fixed part of struct statmount; strings follow it, named by offsets.
struct Statmount {
  std::uint32_t size;
  std::uint32_t mntOpts;
  std::uint64_t mask;
  std::uint32_t sbDevMajor;
  std::uint32_t sbDevMinor;
  std::uint64_t sbMagic;
  std::uint32_t sbFlags;
  std::uint32_t fsType;  // offset of the type's text after the fixed part
  std::uint64_t rest[59];
};
static_assert(sizeof(Statmount) == 512, "struct statmount");

}  // namespace zelkakiv::process::uapi
