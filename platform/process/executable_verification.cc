/*
 * Answers whether an open executable's signature meets a requirement, and which Info.plist it
 * carries. Both queries derive a key from the descriptor with fstat, look it up in a mutex-guarded
 * map, and on a miss hand a duplicate descriptor to codesign and remember the outcome. Exceptions
 * end here as false or nullopt.
 */
#include "platform/process/executable_verification.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <tuple>

#include "platform/codesign/requirement.h"
#include "platform/codesign/static_code.h"
#include "platform/posix/descriptors.h"

namespace zelkakiv::process {
namespace {

// Enough for every program a helper ever meets in one run; past it the
// memory starts over rather than growing with whatever peers execute.
constexpr std::size_t kMaxRemembered = 256;

struct FileKey {
  dev_t device = 0;
  ino_t inode = 0;
  std::int64_t ctimeSeconds = 0;
  std::int64_t ctimeNanoseconds = 0;
  off_t size = 0;
  // The tuple holds references into this key, so the key must outlive it.
  auto tie() const { return std::tie(device, inode, ctimeSeconds, ctimeNanoseconds, size); }
  bool operator<(const FileKey& other) const { return tie() < other.tie(); }
};

std::optional<FileKey> keyOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileKey{st.st_dev, st.st_ino, st.st_ctim.tv_sec, st.st_ctim.tv_nsec, st.st_size};
}

template <typename Value>
class Memory {
 public:
  // Returns a copy, because another thread may clear the map once the lock is released.
  std::optional<Value> find(const FileKey& key, const std::string& detail) {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find({key, detail});
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  void remember(const FileKey& key, const std::string& detail, Value value) {
    std::lock_guard lock(mutex_);
    // With 256 entries present, the next call empties the map and its own entry is then the only
    // one.
    if (entries_.size() >= kMaxRemembered) entries_.clear();
    entries_.insert_or_assign({key, detail}, std::move(value));
  }

 private:
  std::mutex mutex_;
  std::map<std::pair<FileKey, std::string>, Value> entries_;
};

Memory<bool>& verdicts() {
  static Memory<bool> memory;
  return memory;
}

Memory<std::optional<std::string>>& infoPlists() {
  static Memory<std::optional<std::string>> memory;
  return memory;
}

UniqueFd duplicate(int fd) { return duplicateDescriptor(fd); }

bool verify(int executable, const std::string& requirement) {
  // The duplicate is what gets moved away below, so the caller's descriptor stays open.
  UniqueFd file = duplicate(executable);
  if (!file) return false;
  try {
    const auto code = codesign::staticCodeForExecutable(std::move(file));
    if (requirement.empty()) {
      code->checkValidity(0, nullptr);
    } else {
      const codesign::Requirement parsed = codesign::Requirement::parse(requirement);
      code->checkValidity(0, &parsed);
    }
    return true;
  } catch (...) {  // must not throw: what cannot be verified is refused
    return false;
  }
}

}  // namespace

bool executableSatisfies(int executable, std::string_view requirement) noexcept {
  try {
    const std::optional<FileKey> before = keyOf(executable);
    if (!before) return false;
    const std::string detail(requirement);
    // The optional tells a hit from a miss, so a remembered false also returns here without
    // verifying again.
    if (const auto known = verdicts().find(*before, detail)) return *known;
    const bool verified = verify(executable, detail);
    // Only root could have changed it meanwhile; then nothing is remembered.
    if (keyOf(executable).has_value() && keyOf(executable)->tie() == before->tie()) {
      verdicts().remember(*before, detail, verified);
    }
    return verified;
  } catch (...) {  // must not throw: what cannot be verified is refused
    return false;
  }
}

std::optional<std::string> executableInfoPlist(int executable) noexcept {
  try {
    const std::optional<FileKey> key = keyOf(executable);
    if (!key) return std::nullopt;
    // An optional within an optional: a filled outer one around an empty inner one is a remembered
    // failure, returned as nullopt without another attempt.
    if (auto known = infoPlists().find(*key, {})) return *known;
    std::optional<std::string> plist;
    if (UniqueFd file = duplicate(executable)) {
      // A std::exception from codesign is caught here so that the empty result still reaches
      // remember(); the outer handler returns without storing anything.
      try {
        plist = codesign::staticCodeForExecutable(std::move(file))->signingInformation().infoPlistXml;
      } catch (const std::exception&) {
        plist = std::nullopt;
      }
    }
    infoPlists().remember(*key, {}, plist);
    return plist;
  } catch (...) {  // must not throw: what cannot be read is not believed
    return std::nullopt;
  }
}

}  // namespace zelkakiv::process
