/*
 * Remembers process tokens in memory and as one hex file each, named by pidfs inode, in a
 * root-owned directory, so a later registry on the same directory still finds them. Recording
 * first drops the entries of ended processes, then writes the new one; a query tries memory before
 * the file. Both hold the mutex throughout, and failures surface as no answer rather than an
 * exception.
 */
#include "helper/core/attestation_registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/process/process_handle.h"

namespace zelkakiv {
namespace {

constexpr std::size_t kTokenHex = process::ProcessToken::kSize * 2;
// Scanned at each attestation; managers are few, so this is never reached in
// practice, and a flood cannot make a scan long.
constexpr std::size_t kMaxScanned = 4096;

std::string hexOf(const process::ProcessToken::Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const auto b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 0xF];
  }
  return text;
}

std::optional<process::ProcessToken> tokenFromHex(std::string_view text) {
  if (text.size() != kTokenHex) return std::nullopt;
  process::ProcessToken::Bytes bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // "7f" gives 127. For "7g" the parse succeeds but stops after one digit, so the end pointer
    // must be checked too.
    const auto [end, error] = std::from_chars(text.data() + 2 * i, text.data() + 2 * i + 2, bytes[i], 16);
    if (error != std::errc() || end != text.data() + 2 * i + 2) return std::nullopt;
  }
  return process::ProcessToken(bytes);
}

std::optional<process::ProcessToken> readRecord(int dir, const char* name) {
  UniqueFd file(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file) return std::nullopt;
  struct stat st {};
  // Checked on the open descriptor, so the file judged is the file read.
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0) return std::nullopt;
  // The spare byte exposes an overlong file: the read then returns more than kTokenHex and the
  // record is refused.
  char text[kTokenHex + 1];
  const ssize_t got = ::read(file.get(), text, sizeof text);
  if (got != static_cast<ssize_t>(kTokenHex)) return std::nullopt;
  return tokenFromHex(std::string_view(text, kTokenHex));
}

}  // namespace

AttestationRegistry::AttestationRegistry(std::string directory) : path_(std::move(directory)) {
  // Opened once, at start, and held.
  (void)this->directory();
}

// Returns -1 on failure and leaves directory_ empty, so the next call tries again.
int AttestationRegistry::directory() {
  if (directory_) return directory_.get();
  // Under /run, where only root creates entries: made root-only, and used
  // only as a root-owned directory nobody else can write.
  std::error_code ignored;
  std::filesystem::create_directories(path_, ignored);
  UniqueFd dir(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!dir || ::fstat(dir.get(), &st) != 0 || st.st_uid != 0) return -1;
  // Mode 0755 has 055 in these bits and is narrowed to 0700.
  if ((st.st_mode & 077) != 0 && ::fchmod(dir.get(), 0700) != 0) return -1;
  directory_ = std::move(dir);
  return directory_.get();
}

// Changes known_, so the caller must hold mutex_.
void AttestationRegistry::forgetEnded(int dir) noexcept {
  try {
    // A fresh open has its own read position; a duplicate of dir would share one, and the next
    // scan would start at the end.
    UniqueFd copy(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // On success the stream owns the descriptor and closedir closes it, hence the release below.
    DIR* listing = copy ? ::fdopendir(copy.get()) : nullptr;
    if (listing == nullptr) return;
    (void)copy.release();
    std::size_t scanned = 0;
    while (const dirent* entry = ::readdir(listing)) {
      if (entry->d_name[0] == '.' || ++scanned > kMaxScanned) continue;
      const std::optional<process::ProcessToken> token = readRecord(dir, entry->d_name);
      bool alive = false;
      if (token && std::to_string(token->pidfsInode()) == entry->d_name) {
        try {
          // A reused pid leads to a process with another inode, so its old record counts as ended.
          alive = process::ProcessHandle::open(token->pid()).pidfsInode() == token->pidfsInode();
        } catch (const std::exception&) {
          alive = false;
        }
      }
      if (!alive) {
        ::unlinkat(dir, entry->d_name, 0);
        if (token) known_.erase(token->bytes());
      }
    }
    ::closedir(listing);
  } catch (...) {  // must not throw: what is not read is no attestation
  }
}

void AttestationRegistry::record(const process::ProcessToken& manager) noexcept {
  try {
    std::lock_guard lock(mutex_);
    // Entered before any file work, so the token is known here even if the directory is unusable.
    known_.insert(manager.bytes());
    const int dir = directory();
    if (dir < 0) return;
    forgetEnded(dir);
    const std::string name = std::to_string(manager.pidfsInode());
    const std::string partial = name + ".partial";
    ::unlinkat(dir, partial.c_str(), 0);
    // Written under a temporary name and renamed when complete, so no reader finds half a record
    // under the final name. O_EXCL requires the unlink above.
    UniqueFd file(::openat(dir, partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return;
    const std::string text = hexOf(manager.bytes());
    if (::write(file.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        ::renameat(dir, partial.c_str(), dir, name.c_str()) != 0) {
      ::unlinkat(dir, partial.c_str(), 0);
    }
  } catch (...) {  // must not throw: what is not written is no attestation
  }
}

bool AttestationRegistry::attested(const process::ProcessToken& manager) noexcept {
  try {
    std::lock_guard lock(mutex_);
    if (known_.contains(manager.bytes())) return true;
    const int dir = directory();
    if (dir < 0) return false;
    const std::optional<process::ProcessToken> stored = readRecord(dir, std::to_string(manager.pidfsInode()).c_str());
    // The inode only selects the file; the whole token must match.
    if (!stored || *stored != manager) return false;
    known_.insert(manager.bytes());
    return true;
  } catch (...) {  // must not throw: what is not read is no attestation
    return false;
  }
}

// Built on the first call; concurrent first callers wait for the constructor.
AttestationRegistry& attestationRegistry() {
  static AttestationRegistry registry;
  return registry;
}

}  // namespace zelkakiv
