// A read-only OpenSSL BIO over bytes [begin, end) of an open file, read with
// pread so the descriptor's offset is left alone. Signing and verification
// stream an executable through it instead of loading it whole. A file that
// shrinks or fails to read while being streamed marks the range as failed;
// callers must check failed() and complete() after use.
#pragma once

#include <sys/types.h>

#include "platform/codesign/openssl_types.h"

namespace zelkakiv::codesign {

class FileRange {
 public:
  FileRange(int fd, off_t begin, off_t end) noexcept : fd_(fd), pos_(begin), end_(end) {}
  FileRange(const FileRange&) = delete;
  FileRange& operator=(const FileRange&) = delete;

  // A BIO reading this range; it refers to *this, which must outlive it.
  BioPtr bio();

  bool failed() const noexcept { return failed_; }
  bool complete() const noexcept { return !failed_ && pos_ == end_; }

 private:
  static int read(BIO* bio, char* buf, int len);
  static long control(BIO* bio, int cmd, long num, void* ptr);

  int fd_;
  off_t pos_;
  off_t end_;
  bool failed_ = false;
};

}  // namespace zelkakiv::codesign
