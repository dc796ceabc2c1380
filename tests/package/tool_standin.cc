// zelkakiv-tool-standin: plays the system package tools ("pkgutil", "spctl",
// "installer") inside the root test sandbox. Tests copy it to /usr/sbin/<tool>;
// the name it was installed under is the tool it plays.
//
// Every run first appends one JSON line to /run/zelkakiv-standins/log with
// what the helper gave it: argv, the environment in order, its working
// directory and umask, the bytes read from
// standard input before end of file (null when stdin was not at end of file
// within two seconds), where standard output and error lead, which other
// descriptors it inherited, and what each absolute path argument names (type,
// owner, mode, content). Then it plays the test's script from
// /run/zelkakiv-standins/<tool>.{stdout,stderr,signal,status}: writes .stdout
// to fd 1, then .stderr to fd 2 (each with "{path}" replaced by the last
// argument, as the real tools name the package they judged), then kills itself
// with .signal if present, else exits with .status (0 when absent).
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr const char* kScriptDir = "/run/zelkakiv-standins/";

std::optional<std::string> slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string linkTarget(const std::string& path) {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
  return n < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(n));
}

std::string baseName(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Descriptors open at start beyond 0, 1 and 2: a root tool must inherit none.
std::vector<int> inheritedDescriptors() {
  std::vector<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return {-1};
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    if (entry->d_name[0] == '.' || fd <= 2 || fd == own) continue;
    fds.push_back(fd);
  }
  ::closedir(dir);
  return fds;
}

nlohmann::json readStdin() {
  pollfd p{0, POLLIN, 0};
  std::string bytes;
  for (;;) {
    if (::poll(&p, 1, 2000) != 1) return nullptr;
    char buffer[4096];
    const ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n <= 0) return n == 0 ? nlohmann::json(bytes) : nlohmann::json(nullptr);
    bytes.append(buffer, static_cast<std::size_t>(n));
    if (bytes.size() > (1u << 16)) return nullptr;
  }
}

nlohmann::json describe(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {{"type", "missing"}};
  nlohmann::json d{{"uid", st.st_uid}, {"mode", st.st_mode & 07777}, {"links", st.st_nlink}};
  if (S_ISREG(st.st_mode)) {
    d["type"] = "file";
    d["content"] = slurp(path).value_or("");
  } else {
    d["type"] = S_ISDIR(st.st_mode) ? "directory" : S_ISLNK(st.st_mode) ? "link" : "other";
  }
  return d;
}

std::string withPath(std::string text, const std::string& path) {
  for (auto at = text.find("{path}"); at != std::string::npos; at = text.find("{path}", at + path.size())) {
    text.replace(at, 6, path);
  }
  return text;
}

void writeAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<int> inherited = inheritedDescriptors();
  const std::string self = linkTarget("/proc/self/exe");
  const std::string tool = baseName(self.empty() ? std::string(argv[0]) : self);

  nlohmann::json record;
  record["tool"] = tool;
  record["argv"] = std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
  record["env"] = environment;
  record["cwd"] = linkTarget("/proc/self/cwd");
  const mode_t mask = ::umask(0);
  ::umask(mask);
  record["umask"] = static_cast<int>(mask);
  record["stdin"] = readStdin();
  record["inheritedFds"] = inherited;

  struct stat out {
  }, err{};
  const bool haveOut = ::fstat(1, &out) == 0, haveErr = ::fstat(2, &err) == 0;
  record["stdout"] = linkTarget("/proc/self/fd/1");
  record["stdoutMode"] = haveOut ? static_cast<int>(out.st_mode & 07777) : -1;
  record["stdoutIsStderr"] = haveOut && haveErr && out.st_dev == err.st_dev && out.st_ino == err.st_ino;

  nlohmann::json files = nlohmann::json::object();
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] == '/') files[argv[i]] = describe(argv[i]);
  }
  record["files"] = files;

  const std::string line = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  const int log = ::open((std::string(kScriptDir) + "log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (log >= 0) {
    writeAll(log, line);
    ::close(log);
  }

  const std::string script = kScriptDir + tool;
  const std::string lastArgument = argc > 1 ? argv[argc - 1] : "";
  if (const auto text = slurp(script + ".stdout")) writeAll(1, withPath(*text, lastArgument));
  if (const auto text = slurp(script + ".stderr")) writeAll(2, withPath(*text, lastArgument));
  if (const auto sig = slurp(script + ".signal")) {
    ::signal(std::atoi(sig->c_str()), SIG_DFL);
    ::kill(::getpid(), std::atoi(sig->c_str()));
    ::pause();
  }
  const auto status = slurp(script + ".status");
  return status ? std::atoi(status->c_str()) : 0;
}
