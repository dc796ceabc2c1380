// zelkakiv-xpc-client: the command-line tool the manager application runs to
// reach the privileged helper. One invocation, one command, one exit status.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "client/command_driver.h"
#include "client/helper_connection.h"
#include "client/output.h"
#include "platform/ipc/ticket_descriptor.h"
#include "platform/posix/descriptors.h"

namespace {

// The helper trusts this process, while it runs, as the maker's signed client.
// Another process of the same user must not be able to take it over with
// ptrace, read its memory through /proc or have it dump core, so it gives that
// up before doing anything else.
void becomeNonDumpable() {
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) std::abort();
}

// The client is installed set-group-ID to a group without members, which the
// kernel grants only to a clean start (no tracer, no no_new_privs, no nosuid
// mount, no user namespace); the helper asks for it as this process's saved
// group. The client needs no right of that group, so it gives it up as its
// effective and file-system group at once and keeps only the saved one, the
// proof. Executing another program would reset the saved group as well.
void keepStartGroupOnlyAsProof() {
  if (::getegid() == ::getgid()) return;  // not started set-group-ID: nothing to give up
  if (::setresgid(static_cast<gid_t>(-1), ::getgid(), static_cast<gid_t>(-1)) != 0) std::abort();
}

// A caller that stops reading our output must not turn the outcome into a
// death by SIGPIPE: the exit status still reports what happened.
void keepExitStatusOnClosedOutput() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace

int main(int argc, char** argv) {
  using namespace zelkakiv::client;
  becomeNonDumpable();
  keepStartGroupOnlyAsProof();
  if (!zelkakiv::occupyStandardDescriptors()) std::abort();
  keepExitStatusOnClosedOutput();
  try {
    // The manager application hands its client a ticket on a pipe only this
    // process inherited; it is claimed before anything else can be opened,
    // so no program this one starts inherits it.
    presentTicketFrom(zelkakiv::ipc::claimTicketDescriptor());
    const std::vector<std::string> args(argv, argv + argc);
    runCommandLine(args);
  } catch (const std::exception& failure) {
    // Only running out of memory gets here; the command had no usable answer.
    stderrLine(std::string("zelkakiv-xpc-client: ") + failure.what());
    exitWith(kExitNoAnswer);
  }
}
