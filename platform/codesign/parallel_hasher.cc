#include "platform/codesign/parallel_hasher.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/codesign/code_signature_error.h"
#include "platform/codesign/openssl_types.h"
#include "platform/posix/interrupt_retry.h"

namespace zelkakiv::codesign {

namespace {

// Descriptors handed over and not yet hashed, at most.
constexpr std::size_t kMaxQueuedFiles = 256;
constexpr std::size_t kWorkerBufferSize = 1024 * 1024;
// Up to this size a file is read in one call and hashed in microseconds, less
// than waking another thread for it would cost: such files travel in groups.
constexpr std::uint64_t kSmallFile = 64 * 1024;
constexpr std::size_t kGroupFiles = 32;
constexpr std::size_t kSmallBufferSize = kSmallFile + 4096;

struct EvpMdFree {
  void operator()(EVP_MD* md) const noexcept { EVP_MD_free(md); }
};

}  // namespace

struct FileDigester::State {
  std::unique_ptr<EVP_MD, EvpMdFree> md;  // fetched once: an implicit fetch per file takes a global lock
  EvpMdCtxPtr ctx;
  std::unique_ptr<unsigned char[]> buffer;
  std::size_t bufferSize = 0;
};

FileDigester::FileDigester(std::size_t bufferSize) : state_(std::make_unique<State>()) {
  state_->md.reset(EVP_MD_fetch(nullptr, "SHA256", nullptr));
  state_->ctx.reset(EVP_MD_CTX_new());
  if (!state_->md || !state_->ctx) throw CodeSignatureError("cannot start SHA-256");
  state_->buffer.reset(new unsigned char[bufferSize]);
  state_->bufferSize = bufferSize;
}

FileDigester::~FileDigester() = default;

std::string FileDigester::hash(int fd, std::uint64_t size, Sha256& digest) {
  EVP_MD_CTX* ctx = state_->ctx.get();
  if (EVP_DigestInit_ex(ctx, state_->md.get(), nullptr) != 1) return "cannot start SHA-256";
  // The read-ahead hint pays only for files that take more than one read.
  if (size > kSmallFile) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::uint64_t total = 0;
  while (true) {
    const ssize_t n = retryOnInterrupt([&] { return ::read(fd, state_->buffer.get(), state_->bufferSize); });
    if (n < 0) return std::string("cannot read a file of the bundle: ") + std::strerror(errno);
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx, state_->buffer.get(), static_cast<std::size_t>(n)) != 1) return "SHA-256 failed";
    total += static_cast<std::uint64_t>(n);
    // A regular file's read comes back short only at its end.
    if (static_cast<std::size_t>(n) < state_->bufferSize && total == size) break;
  }
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx, digest.data(), &length) != 1 || length != digest.size()) return "SHA-256 failed";
  return {};
}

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

bool equalsHex(const Sha256& digest, std::string_view hex) noexcept {
  static constexpr char kHex[] = "0123456789abcdef";
  if (hex.size() != digest.size() * 2) return false;
  for (std::size_t i = 0; i < digest.size(); ++i) {
    if (hex[2 * i] != kHex[digest[i] >> 4] || hex[2 * i + 1] != kHex[digest[i] & 0xf]) return false;
  }
  return true;
}

ParallelHasher::ParallelHasher(unsigned threads)
    : threadCount_(threads != 0 ? threads : std::clamp(std::thread::hardware_concurrency(), 1u, 16u)) {}

ParallelHasher::~ParallelHasher() { stop(); }

void ParallelHasher::startThreads() {
  threads_.reserve(threadCount_);
  for (unsigned i = 0; i < threadCount_; ++i) threads_.emplace_back([this] { work(); });
}

void ParallelHasher::stop() noexcept {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
    queuedFiles_ = 0;
  }
  workReady_.notify_all();
  spaceReady_.notify_all();
  for (std::thread& t : threads_)
    if (t.joinable()) t.join();
}

void ParallelHasher::queue(Work work, std::unique_lock<std::mutex>& lock) {
  if (threads_.empty()) {
    try {
      startThreads();
    } catch (...) {
      lock.unlock();
      stop();
      throw;
    }
  }
  spaceReady_.wait(lock, [this] { return queuedFiles_ < kMaxQueuedFiles || stopping_; });
  if (stopping_) throw CodeSignatureError("hashing was stopped");
  if (!failure_.empty()) throw CodeSignatureError(failure_);
  queuedFiles_ += work.size();
  pending_ += work.size();
  queue_.push_back(std::move(work));
  lock.unlock();
  workReady_.notify_one();
}

std::size_t ParallelHasher::submit(UniqueFd file, std::uint64_t size) {
  std::unique_lock lock(mutex_);
  if (stopping_) throw CodeSignatureError("hashing was stopped");
  const std::size_t slot = digests_.size();
  digests_.emplace_back();
  if (size > kSmallFile) {
    Work one;
    one.push_back(Queued{slot, std::move(file), size});
    queue(std::move(one), lock);
    return slot;
  }
  group_.push_back(Queued{slot, std::move(file), size});
  if (group_.size() == kGroupFiles) {
    Work group;
    group.swap(group_);
    queue(std::move(group), lock);
  }
  return slot;
}

std::vector<Sha256> ParallelHasher::finish() {
  // The last small files, and all of a small bundle's, are hashed here.
  if (!group_.empty()) {
    if (!callerDigester_) callerDigester_ = std::make_unique<FileDigester>(kSmallBufferSize);
    Work group;
    group.swap(group_);
    {
      std::lock_guard lock(mutex_);
      pending_ += group.size();
    }
    hashAll(group, *callerDigester_);
  }
  std::unique_lock lock(mutex_);
  allDone_.wait(lock, [this] { return pending_ == 0 || stopping_; });
  if (!failure_.empty()) throw CodeSignatureError(failure_);
  return std::move(digests_);
}

void ParallelHasher::hashAll(Work& work, FileDigester& digester) {
  std::string failure;
  std::vector<std::pair<std::size_t, Sha256>> done;
  done.reserve(work.size());
  for (Queued& item : work) {
    Sha256 digest{};
    if (failure.empty()) failure = digester.hash(item.file.get(), item.size, digest);
    item.file.reset();
    if (failure.empty()) done.emplace_back(item.slot, digest);
  }
  std::lock_guard lock(mutex_);
  for (const auto& [slot, digest] : done) digests_[slot] = digest;
  if (!failure.empty() && failure_.empty()) failure_ = std::move(failure);
  pending_ -= work.size();
  if (pending_ == 0) allDone_.notify_all();
}

void ParallelHasher::work() {
  std::unique_ptr<FileDigester> digester;
  try {
    digester = std::make_unique<FileDigester>(kWorkerBufferSize);
  } catch (const std::exception& e) {
    std::lock_guard lock(mutex_);
    if (failure_.empty()) failure_ = e.what();
  }
  std::unique_lock lock(mutex_);
  while (true) {
    workReady_.wait(lock, [this] { return !queue_.empty() || stopping_; });
    if (stopping_) return;
    Work work = std::move(queue_.front());
    queue_.pop_front();
    queuedFiles_ -= work.size();
    lock.unlock();
    spaceReady_.notify_one();
    if (!digester) {  // the failure is recorded: drop the files
      const std::size_t count = work.size();
      work.clear();
      lock.lock();
      pending_ -= count;
      if (pending_ == 0) allDone_.notify_all();
      continue;
    }
    hashAll(work, *digester);
    lock.lock();
  }
}

}  // namespace zelkakiv::codesign
