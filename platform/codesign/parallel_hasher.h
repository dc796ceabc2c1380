// SHA-256 of many open files on all cores. submit() hands over a descriptor
// and blocks while too many are waiting, so a large bundle never holds more
// than a bounded number of descriptors open. finish() waits for every file and
// raises CodeSignatureError if any could not be read. Destroying the hasher
// without finish() abandons the queued work and joins the threads.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/posix/unique_fd.h"

namespace zelkakiv::codesign {

using Sha256 = std::array<unsigned char, 32>;

std::string toHex(const Sha256& digest);

class ParallelHasher {
 public:
  // threads == 0: one per core.
  explicit ParallelHasher(unsigned threads = 0);
  ~ParallelHasher();
  ParallelHasher(const ParallelHasher&) = delete;
  ParallelHasher& operator=(const ParallelHasher&) = delete;

  // Returns the slot of this file's digest in finish()'s result.
  std::size_t submit(UniqueFd file);

  std::vector<Sha256> finish();

 private:
  void work();
  void stop() noexcept;

  std::mutex mutex_;
  std::condition_variable workReady_;
  std::condition_variable spaceReady_;
  std::condition_variable allDone_;
  std::deque<std::pair<std::size_t, UniqueFd>> queue_;
  std::vector<Sha256> digests_;
  std::size_t pending_ = 0;
  std::string failure_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace zelkakiv::codesign
