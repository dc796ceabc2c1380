/*
 * Lets OpenSSL pull a stretch of a file through a custom BIO whose position and failure flag live
 * in the FileRange. The read callback advances the position, and the control callback answers
 * end-of-data and pending queries from it. Once a read fails, later reads fail too.
 */
#include "platform/codesign/file_range_bio.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "platform/codesign/code_signature_error.h"
#include "platform/posix/interrupt_retry.h"

namespace zelkakiv::codesign {

int FileRange::read(BIO* bio, char* buf, int len) {
  auto* range = static_cast<FileRange*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (range->failed_ || len <= 0) return -1;
  if (range->pos_ >= range->end_) return 0;
  // The request is cut at the end of the range: at position 9000 with end 10000, a 4096-byte
  // request reads 1000.
  const auto want = static_cast<std::size_t>(std::min<off_t>(len, range->end_ - range->pos_));
  const ssize_t n = retryOnInterrupt([&] { return ::pread(range->fd_, buf, want, range->pos_); });
  if (n <= 0) {
    // A read error or a file that shrank under us: never let it pass as a
    // short but complete input.
    range->failed_ = true;
    return -1;
  }
  range->pos_ += n;
  return static_cast<int>(n);
}

long FileRange::control(BIO* bio, int cmd, long, void*) {
  auto* range = static_cast<FileRange*>(BIO_get_data(bio));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return range->pos_ >= range->end_ ? 1 : 0;
    case BIO_CTRL_PENDING:
      return static_cast<long>(range->end_ - range->pos_);
    default:
      return 0;
  }
}

BioPtr FileRange::bio() {
  static BIO_METHOD* method = nullptr;
  static std::once_flag once;
  // The method table is built once, shared by all ranges and kept for the life of the process. If
  // building it fails it stays null, and later calls raise as well.
  std::call_once(once, [] {
    method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "zelkakiv file range");
    if (method != nullptr) {
      BIO_meth_set_read(method, &FileRange::read);
      BIO_meth_set_ctrl(method, &FileRange::control);
    }
  });
  if (method == nullptr) throw CodeSignatureError("cannot create a file reader: " + takeOpenSslErrors());
  BioPtr bio(BIO_new(method));
  if (!bio) throw CodeSignatureError("cannot create a file reader: " + takeOpenSslErrors());
  // The callbacks find their range through this pointer, so two BIOs made from one range would
  // share its position.
  BIO_set_data(bio.get(), this);
  BIO_set_init(bio.get(), 1);
  return bio;
}

}  // namespace zelkakiv::codesign
