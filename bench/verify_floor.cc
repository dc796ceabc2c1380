// The floor under bundle verification: for every file of a NUL-separated list,
// only the four system calls verification cannot do without (openat relative
// to the file's directory, fstat, read, close) and its SHA-256, on two
// threads. Nothing is checked: no signature, no manifest, no walk, no type.
// bench/verify_bundle.sh times it beside verification and sha256sum, to show
// how much of verification's time those calls alone take on this machine.
// Usage: zelkakiv-verify-floor FILE_LIST
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

struct Listed {
  int directory;
  std::string name;
};

struct MdFree {
  void operator()(EVP_MD* md) const noexcept { EVP_MD_free(md); }
};
struct CtxFree {
  void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};

bool hashEvery(const std::vector<Listed>& files, std::size_t first) {
  std::unique_ptr<EVP_MD, MdFree> md(EVP_MD_fetch(nullptr, "SHA256", nullptr));
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  std::vector<unsigned char> buffer(1024 * 1024);
  bool ok = md && ctx;
  for (std::size_t i = first; ok && i < files.size(); i += 2) {
    const int fd = ::openat(files[i].directory, files[i].name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    ok = fd >= 0 && ::fstat(fd, &st) == 0 && EVP_DigestInit_ex(ctx.get(), md.get(), nullptr) == 1;
    ssize_t n = 0;
    while (ok && (n = ::read(fd, buffer.data(), buffer.size())) > 0) {
      ok = EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n)) == 1;
      if (static_cast<std::size_t>(n) < buffer.size()) break;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    ok = ok && n >= 0 && EVP_DigestFinal_ex(ctx.get(), digest, &length) == 1;
    if (fd >= 0) ::close(fd);
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zelkakiv-verify-floor FILE_LIST\n");
    return 2;
  }
  std::ifstream list(argv[1], std::ios::binary);
  std::map<std::string, int> directories;
  std::vector<Listed> files;
  for (std::string path; std::getline(list, path, '\0');) {
    const std::size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash);
    auto [at, added] = directories.emplace(directory, -1);
    if (added) at->second = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    files.push_back({at->second, path.substr(slash + 1)});
  }
  bool ok[2] = {false, false};
  std::thread other([&] { ok[1] = hashEvery(files, 1); });
  ok[0] = hashEvery(files, 0);
  other.join();
  if (!ok[0] || !ok[1]) {
    std::fprintf(stderr, "zelkakiv-verify-floor: a file could not be hashed\n");
    return 1;
  }
  return 0;
}
