/*
 * Runs a real dbus-daemon and a python3-dbusmock process as forked children, and holds each
 * constructor until its child can be used. The bus reports that it is ready through a pipe, while
 * the mock is ready once the bus says its name is owned. The mock connects to the bus as it
 * starts, so a SystemBus must exist before a SystemdManagerMock and should outlive it. Calls made
 * to the mock come back through a log file that holds one JSON object per line.
 */
#include "tests/client/system_bus.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/support/sandbox_env.h"

namespace zelkakiv::test {
namespace {

constexpr const char* kSocket = "/run/dbus/system_bus_socket";
constexpr const char* kAddress = "unix:path=/run/dbus/system_bus_socket";
constexpr const char* kConfig = "/run/zelkakiv-test-bus.conf";

// Anyone may connect, own names and call anything: the bus carries only the
// test's own stand-in.
constexpr const char* kConfigText = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";

// The pointer arrays are built before the fork, because allocating in the child of a threaded
// process can deadlock. The caller learns nothing of a failed execve here: the child then simply
// exits with status 127.
pid_t spawn(std::vector<std::string> argv, std::vector<std::string> env, int keepFd = -1) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    // Standard error is left as it is, so the child's complaints still show up in the test's
    // output.
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
    }
    // Descriptor flags belong to each process, so clearing close-on-exec here lets this child keep
    // the descriptor across execve without changing the parent's copy.
    if (keepFd >= 0) ::fcntl(keepFd, F_SETFD, 0);
    ::execve(args[0], args.data(), envp.data());
    // Unlike exit, _exit does not flush the stdio buffers copied from the parent, which would
    // print their content twice.
    _exit(127);
  }
  return child;
}

// The guard matters because kill(-1) signals every process the caller may reach. Resetting the pid
// after the wait makes a second call do nothing and keeps a reused number from being signalled.
void stop(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  pid = -1;
}

// Opens a connection of its own for each question and answers false on any failure, so a caller
// that polls just tries again.
bool nameHasOwner(const char* name) {
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0) return false;
  bool owned = false;
  // Being marked as a bus client makes sd-bus send the Hello call that the daemon expects before
  // any other.
  if (sd_bus_set_address(bus, kAddress) >= 0 && sd_bus_set_bus_client(bus, 1) >= 0 && sd_bus_start(bus) >= 0) {
    sd_bus_error error{};  // SD_BUS_ERROR_NULL, without its C compound literal
    sd_bus_message* reply = nullptr;
    if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                           &error, &reply, "s", name) >= 0) {
      // sd-bus writes a boolean as an int; a C++ bool would be too small to receive it.
      int has = 0;
      owned = sd_bus_message_read(reply, "b", &has) >= 0 && has != 0;
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
  }
  sd_bus_flush_close_unref(bus);
  return owned;
}

}  // namespace

SystemBus::SystemBus() {
  std::filesystem::create_directories("/run/dbus");
  ::chmod("/run/dbus", 0755);
  ::unlink(kSocket);
  writeFile(kConfig, kConfigText, 0644);
  // Once the parent closes its write end, the daemon holds the only one. If it dies without
  // printing, the read below meets end of file instead of waiting for ever, and the address stays
  // empty.
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // Without forking, the daemon keeps the pid that spawn returned, which is the one stop signals.
  daemon_ = spawn({"/usr/bin/dbus-daemon", std::string("--config-file=") + kConfig, "--nofork", "--nopidfile",
                   "--print-address=" + std::to_string(ready[1])},
                  {"PATH=/usr/bin:/bin"}, ready[1]);
  ::close(ready[1]);
  // The daemon prints its address once it listens.
  std::string address;
  char c = 0;
  while (::read(ready[0], &c, 1) == 1 && c != '\n') address.push_back(c);
  ::close(ready[0]);
  if (address.empty()) {
    // A constructor that throws gets no destructor call, so the child has to be stopped here.
    stop(daemon_);
    throw std::runtime_error("dbus-daemon did not start");
  }
}

SystemBus::~SystemBus() {
  stop(daemon_);
  ::unlink(kSocket);
}

SystemdManagerMock::SystemdManagerMock(nlohmann::json script) {
  static int serial = 0;
  // The pid and the counter keep logs apart, both between test processes and between mocks in one
  // process.
  log_ = "/run/zelkakiv-systemd-mock." + std::to_string(::getpid()) + "." + std::to_string(++serial) + ".log";
  ::unlink(log_.c_str());
  script["log"] = log_;
  const std::string templatePath = sourceDir() + "/tests/client/systemd_manager_mock.py";
  // Debian's own interpreter, with nothing from the caller's environment that
  // could make it load other modules.
  mock_ = spawn({"/usr/bin/python3", "-I", "-m", "dbusmock", "--system", "-t", templatePath, "-p", script.dump()},
                {"PATH=/usr/bin:/bin", std::string("DBUS_SYSTEM_BUS_ADDRESS=") + kAddress});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!nameHasOwner("org.freedesktop.systemd1")) {
    int status = 0;
    // With WNOHANG the result is 0 while the mock runs, so one that ends early is reported at once
    // rather than after thirty seconds. It has been reaped by then, hence the reset.
    if (::waitpid(mock_, &status, WNOHANG) == mock_) {
      mock_ = -1;
      throw std::runtime_error("the systemd stand-in ended before it claimed its name");
    }
    if (std::chrono::steady_clock::now() > deadline) {
      stop(mock_);
      throw std::runtime_error("the systemd stand-in did not claim its name");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

SystemdManagerMock::~SystemdManagerMock() {
  stop(mock_);
  ::unlink(log_.c_str());
}

// Reads the log from its beginning each time, so later calls return the earlier entries too. A log
// that does not exist yet gives an empty array.
nlohmann::json SystemdManagerMock::calls() const {
  nlohmann::json all = nlohmann::json::array();
  std::ifstream in(log_);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) all.push_back(nlohmann::json::parse(line));
  }
  return all;
}

}  // namespace zelkakiv::test
