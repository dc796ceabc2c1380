// Staging benchmark: copies and seals a large bundle through
// OperationSnapshot::copy (as root, and reading as a peer), and the same
// bundle with the shell pipeline `cp -a`, `chown -R 0:0`, `chmod -R go-w`, on
// the same machine in one run.
// Needs root and the sandbox's paths: run it through bench/staging.sh.
//
//   zelkakiv-staging-bench [TOTAL_MIB [FILES]]     (default 1024 MiB, 5000 files)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "helper/staging/operation_snapshot.h"
#include "tests/support/file_fixtures.h"

namespace {

using Clock = std::chrono::steady_clock;

void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

std::string makeTemp(const std::string& pattern) {
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  check(::mkdtemp(buffer.data()) != nullptr, "mkdtemp " + pattern);
  return buffer.data();
}

void makeDir(const std::string& path) { zelkakiv::test::makeDirectory(path, 0777, 65534); }

// A bundle of `files` files in directories of 100, `totalBytes` in all, owned
// by nobody with group-writable modes, so sealing has real work everywhere.
std::string makeBundle(const std::string& root, std::size_t files, std::size_t totalBytes) {
  const std::string bundle = root + "/Bench.vst3";
  makeDir(bundle);
  makeDir(bundle + "/Contents");
  std::vector<char> block(1 << 20);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7 + i / 4096);
  const std::size_t perFile = totalBytes / files;
  for (std::size_t i = 0; i < files; ++i) {
    const std::string dir = bundle + "/Contents/d" + std::to_string(i / 100);
    if (i % 100 == 0) makeDir(dir);
    const std::string file = dir + "/f" + std::to_string(i);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0664);
    check(fd >= 0, "create " + file);
    std::size_t left = perFile;
    while (left > 0) {
      const std::size_t n = std::min(left, block.size());
      check(::write(fd, block.data(), n) == static_cast<ssize_t>(n), "write " + file);
      left -= n;
    }
    check(::fchmod(fd, 0664) == 0 && ::fchown(fd, 65534, 65534) == 0, "chmod " + file);
    ::close(fd);
  }
  return bundle;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  try {
    check(::geteuid() == 0, "the staging benchmark needs root (run bench/staging.sh)");
    const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 1024;
    const std::size_t files = argc > 2 ? std::stoul(argv[2]) : 5000;
    const std::string input = makeTemp("/private/tmp/zk-bench.XXXXXX");
    check(::chmod(input.c_str(), 0755) == 0, "chmod " + input);  // the peer must reach its own input
    const std::string bundle = makeBundle(input, files, mib << 20);
    std::printf("bundle: %zu files, %zu MiB (%s)\n", files, mib, bundle.c_str());

    // Whichever copy comes first pays for the memory its 1 GiB of fresh tmpfs
    // pages needs (seconds on a VM); an untimed copy, removed again, pays it
    // for both sides so the two timings compare like with like.
    const std::string warm = makeTemp("/private/var/db/zk-bench-warm.XXXXXX");
    check(std::system(("cp -a '" + bundle + "' '" + warm + "/Bench.vst3' && rm -rf '" + warm + "'").c_str()) == 0,
          "warm-up copy failed");

    double ours = 0;
    {
      zelkakiv::OperationSnapshot snapshot;
      const auto start = Clock::now();
      snapshot.copy(bundle, "Bench.vst3");
      ours = seconds(Clock::now() - start);
    }
    // The daemon reads a peer's input with the peer's rights: every lookup in
    // the source is made with them (two credential switches per entry).
    double asPeer = 0;
    {
      zelkakiv::OperationSnapshot snapshot;
      const zelkakiv::InputAccess peer(zelkakiv::PeerCredentials{65534, 65534, {}});
      const auto start = Clock::now();
      snapshot.copy(bundle, "Bench.vst3", peer);
      asPeer = seconds(Clock::now() - start);
    }

    const std::string target = makeTemp("/private/var/db/zk-bench-cp.XXXXXX") + "/Bench.vst3";
    const std::string pipeline =
        "cp -a '" + bundle + "' '" + target + "' && chown -R 0:0 '" + target + "' && chmod -R go-w '" + target + "'";
    const auto start = Clock::now();
    check(std::system(pipeline.c_str()) == 0, "shell pipeline failed");
    const double shell = seconds(Clock::now() - start);
    std::system(("rm -rf '" + target.substr(0, target.rfind('/')) + "' '" + input + "'").c_str());

    std::printf("OperationSnapshot::copy (copy + seal):           %8.3f s\n", ours);
    std::printf("the same, reading as the peer (uid 65534):       %8.3f s\n", asPeer);
    std::printf("cp -a; chown -R 0:0; chmod -R go-w:              %8.3f s\n", shell);
    std::printf("ratio (ours / shell):                            %8.3f\n", ours / shell);
    std::printf("ratio (as the peer / shell):                     %8.3f\n", asPeer / shell);
    return ours <= shell && asPeer <= shell ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zelkakiv-staging-bench: %s\n", e.what());
    return 2;
  }
}
