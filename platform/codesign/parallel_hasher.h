// SHA-256 of the files of a bundle. Large files are hashed one by one on
// worker threads (one per core); small files go to them in groups, since for a
// small file a hand-over to another thread costs more than the hashing. The
// threads start only once there is that much work: the files of a bundle of a
// dozen small files are hashed on the calling thread in finish(). submit()
// blocks while too many files are waiting, so a large bundle never holds more
// than a bounded number of descriptors open. finish() waits for every file and
// raises CodeSignatureError if any could not be read. Destroying the hasher
// without finish() abandons the queued work and joins the threads.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/codesign/bundle_tree.h"
#include "platform/codesign/sha256_digest.h"
#include "platform/posix/unique_fd.h"

namespace zelkakiv::codesign {

// One reusable SHA-256 state and read buffer: hashes a whole file by its
// descriptor without allocating. Empty result on success, otherwise why the
// file could not be hashed.
class FileDigester {
 public:
  explicit FileDigester(std::size_t bufferSize);
  ~FileDigester();
  FileDigester(const FileDigester&) = delete;
  FileDigester& operator=(const FileDigester&) = delete;

  // size: the size the file was examined with. A read that returns exactly
  // those bytes and fewer than it asked for has met the end of the file, so
  // it needs no further read to prove it; any other file is read to its end.
  std::string hash(int fd, std::uint64_t size, Sha256& digest);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

class ParallelHasher {
 public:
  // threads == 0: one per core, once there is work for them.
  explicit ParallelHasher(unsigned threads = 0);
  ~ParallelHasher();
  ParallelHasher(const ParallelHasher&) = delete;
  ParallelHasher& operator=(const ParallelHasher&) = delete;

  // size: the file's size as examined, which decides where it is hashed (the
  // digest is of what the file holds when read, to its end). Returns the slot
  // of this file's digest in finish()'s result.
  std::size_t submit(UniqueFd file, std::uint64_t size);

  // Room for this many digests, when the caller knows how many files to expect.
  void reserve(std::size_t files);

  // A file not yet opened: name in directory, which its listing reported as a
  // regular file. It is opened and examined where it is hashed (so that work
  // too is shared out), and one that is not a regular file fails the hashing.
  // A large one found in a group is handed on to a thread of its own.
  std::size_t submitAt(std::shared_ptr<const UniqueFd> directory, std::string name);

  std::vector<Sha256> finish();

 private:
  struct Queued {
    std::size_t slot;
    UniqueFd file;
    std::uint64_t size;
    std::shared_ptr<const UniqueFd> directory;  // a file still to open
    std::string name;
  };
  using Work = std::vector<Queued>;

  void queue(Work work, std::unique_lock<std::mutex>& lock);
  void addToGroup(Queued item, std::unique_lock<std::mutex>& lock);
  void startThreads();
  void work();
  // Hashes every file of work and records the digests or the first failure.
  // With handOver, a large file that had still to be opened goes back on the
  // queue on its own instead.
  void hashAll(Work& work, FileDigester& digester, bool handOver);
  void stop() noexcept;

  unsigned threadCount_;
  Work group_;  // small files not yet handed over
  std::unique_ptr<FileDigester> callerDigester_;
  std::mutex mutex_;
  std::condition_variable workReady_;
  std::condition_variable spaceReady_;
  std::condition_variable allDone_;
  std::deque<Work> queue_;
  std::size_t queuedFiles_ = 0;
  std::vector<Sha256> digests_;
  std::size_t pending_ = 0;  // files queued or being hashed
  std::string failure_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Submits a walked file, opened or not.
std::size_t submitFile(ParallelHasher& hasher, WalkedEntry& file);

}  // namespace zelkakiv::codesign
