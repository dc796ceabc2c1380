#include "platform/codesign/parallel_hasher.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/codesign/code_signature_error.h"
#include "platform/codesign/openssl_types.h"
#include "platform/posix/interrupt_retry.h"

namespace zelkakiv::codesign {

namespace {

constexpr std::size_t kMaxQueued = 64;
constexpr std::size_t kBufferSize = 1024 * 1024;

// Empty on success, otherwise why the file could not be hashed.
std::string hashFile(int fd, unsigned char* buffer, Sha256& digest) {
  EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return "cannot start SHA-256";
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  while (true) {
    const ssize_t n = retryOnInterrupt([&] { return ::read(fd, buffer, kBufferSize); });
    if (n < 0) return std::string("cannot read a file of the bundle: ") + std::strerror(errno);
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buffer, static_cast<std::size_t>(n)) != 1) return "SHA-256 failed";
  }
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1 || length != digest.size()) return "SHA-256 failed";
  return {};
}

}  // namespace

std::string toHex(const Sha256& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (unsigned char b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
  return out;
}

ParallelHasher::ParallelHasher(unsigned threads) {
  if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 1u, 16u);
  threads_.reserve(threads);
  try {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
  } catch (...) {
    stop();
    throw;
  }
}

ParallelHasher::~ParallelHasher() { stop(); }

void ParallelHasher::stop() noexcept {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  workReady_.notify_all();
  spaceReady_.notify_all();
  for (std::thread& t : threads_)
    if (t.joinable()) t.join();
}

std::size_t ParallelHasher::submit(UniqueFd file) {
  std::unique_lock lock(mutex_);
  spaceReady_.wait(lock, [this] { return queue_.size() < kMaxQueued || stopping_; });
  if (stopping_) throw CodeSignatureError("hashing was stopped");
  if (!failure_.empty()) throw CodeSignatureError(failure_);
  const std::size_t slot = digests_.size();
  digests_.emplace_back();
  queue_.emplace_back(slot, std::move(file));
  ++pending_;
  lock.unlock();
  workReady_.notify_one();
  return slot;
}

std::vector<Sha256> ParallelHasher::finish() {
  std::unique_lock lock(mutex_);
  allDone_.wait(lock, [this] { return pending_ == 0 || stopping_; });
  if (!failure_.empty()) throw CodeSignatureError(failure_);
  return std::move(digests_);
}

void ParallelHasher::work() {
  const std::unique_ptr<unsigned char[]> buffer(new unsigned char[kBufferSize]);
  std::unique_lock lock(mutex_);
  while (true) {
    workReady_.wait(lock, [this] { return !queue_.empty() || stopping_; });
    if (stopping_) return;
    auto [slot, file] = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    spaceReady_.notify_one();

    Sha256 digest{};
    std::string failure = hashFile(file.get(), buffer.get(), digest);
    file.reset();

    lock.lock();
    if (failure.empty()) {
      digests_[slot] = digest;
    } else if (failure_.empty()) {
      failure_ = std::move(failure);
    }
    if (--pending_ == 0) allDone_.notify_all();
  }
}

}  // namespace zelkakiv::codesign
