#include "platform/codesign/parallel_hasher.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "platform/codesign/bundle_tree.h"
#include "platform/codesign/code_signature_error.h"
#include "platform/codesign/openssl_types.h"
#include "platform/posix/interrupt_retry.h"
#include "platform/posix/populate.h"

namespace zelkakiv::codesign {

namespace {

// Descriptors handed over and not yet hashed, at most.
constexpr std::size_t kMaxQueuedFiles = 256;
// Pages of the buffer that a small file's read does not reach are never
// touched, so one size serves every file.
constexpr std::size_t kBufferSize = 1024 * 1024;
// Up to this size a file is read in one call and hashed in microseconds, less
// than waking another thread for it would cost: such files travel in groups.
constexpr std::uint64_t kSmallFile = 64 * 1024;
constexpr std::size_t kGroupFiles = 32;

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
    if (n < 0) return "cannot read a file of the bundle: " + std::system_category().message(errno);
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
    } catch (...) {  // any failure: the threads started are stopped first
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
    one.push_back(Queued{slot, std::move(file), size, {}, {}});
    queue(std::move(one), lock);
    return slot;
  }
  addToGroup(Queued{slot, std::move(file), size, {}, {}}, lock);
  return slot;
}

std::size_t ParallelHasher::submitAt(std::shared_ptr<const UniqueFd> directory, std::string name) {
  std::unique_lock lock(mutex_);
  if (stopping_) throw CodeSignatureError("hashing was stopped");
  const std::size_t slot = digests_.size();
  digests_.emplace_back();
  addToGroup(Queued{slot, UniqueFd(), 0, std::move(directory), std::move(name)}, lock);
  return slot;
}

void ParallelHasher::reserve(std::size_t files) {
  std::lock_guard lock(mutex_);
  digests_.reserve(files);
  populateForWrite(digests_.data(), digests_.capacity() * sizeof(Sha256));
}

std::size_t submitFile(ParallelHasher& hasher, WalkedEntry& file) {
  if (file.directory) return hasher.submitAt(std::move(file.directory), std::move(file.name));
  return hasher.submit(std::move(file.file), file.size);
}

void ParallelHasher::addToGroup(Queued item, std::unique_lock<std::mutex>& lock) {
  group_.push_back(std::move(item));
  if (group_.size() == kGroupFiles) {
    Work group;
    group.swap(group_);
    queue(std::move(group), lock);
  }
}

std::vector<Sha256> ParallelHasher::finish() {
  // The last small files, and all of a small bundle's, are hashed here.
  if (!group_.empty()) {
    if (!callerDigester_) callerDigester_ = std::make_unique<FileDigester>(kBufferSize);
    Work group;
    group.swap(group_);
    {
      std::lock_guard lock(mutex_);
      pending_ += group.size();
    }
    hashAll(group, *callerDigester_, false);
  }
  std::unique_lock lock(mutex_);
  allDone_.wait(lock, [this] { return pending_ == 0 || stopping_; });
  if (!failure_.empty()) throw CodeSignatureError(failure_);
  return std::move(digests_);
}

namespace {

// Opens a file that was submitted unopened; the reason when it cannot be hashed.
std::string openSubmitted(int directory, const std::string& name, UniqueFd& file, std::uint64_t& size) {
  ListedFile opened = openListedFile(directory, name.c_str());
  if (opened.file) {
    file = std::move(opened.file);
    size = static_cast<std::uint64_t>(opened.examined.st_size);
    return {};
  }
  if (opened.notRegular) return "bundle changed while it was examined: " + name;
  // The reason's text is taken in a way that is safe on any thread.
  return "cannot open a file of the bundle: " + name + ": " + std::system_category().message(opened.error);
}

}  // namespace

void ParallelHasher::hashAll(Work& work, FileDigester& digester, bool handOver) {
  std::string failure;
  std::vector<std::pair<std::size_t, Sha256>> done;
  done.reserve(work.size());
  Work large;
  for (Queued& item : work) {
    if (failure.empty() && item.directory) {
      failure = openSubmitted(item.directory->get(), item.name, item.file, item.size);
      item.directory.reset();
      if (failure.empty() && handOver && item.size > kSmallFile && work.size() > 1) {
        large.push_back(std::move(item));
        continue;
      }
    }
    Sha256 digest{};
    if (failure.empty()) failure = digester.hash(item.file.get(), item.size, digest);
    item.file.reset();
    if (failure.empty()) done.emplace_back(item.slot, digest);
  }
  std::unique_lock lock(mutex_);
  for (const auto& [slot, digest] : done) digests_[slot] = digest;
  if (!failure.empty() && failure_.empty()) failure_ = std::move(failure);
  // A large file found here goes on alone to whichever thread is free. The
  // queue's bound does not hold it back: a worker that waited for room could
  // wait for itself.
  const std::size_t handedOver = large.size();
  for (Queued& item : large) {
    Work one;
    one.push_back(std::move(item));
    queuedFiles_ += 1;
    queue_.push_back(std::move(one));
  }
  pending_ -= work.size() - handedOver;
  if (pending_ == 0) allDone_.notify_all();
  lock.unlock();
  if (handedOver != 0) workReady_.notify_all();
}

void ParallelHasher::work() {
  std::unique_ptr<FileDigester> digester;
  try {
    digester = std::make_unique<FileDigester>(kBufferSize);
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
    hashAll(work, *digester, threadCount_ > 1);
    lock.lock();
  }
}

}  // namespace zelkakiv::codesign
