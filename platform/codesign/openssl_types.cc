/*
 * Joins the calling thread's pending OpenSSL errors, oldest first.
 */
#include "platform/codesign/openssl_types.h"

#include <openssl/err.h>

namespace zelkakiv::codesign {

std::string takeOpenSslErrors() {
  std::string text;
  unsigned long code = 0;
  // Each call removes the entry it returns; zero means the queue is empty.
  while ((code = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text;
}

}  // namespace zelkakiv::codesign
