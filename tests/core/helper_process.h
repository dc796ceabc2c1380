// Runs the real zelkakiv-helper as a child process for end-to-end tests:
// standard input from a buffer, standard output and error captured separately,
// optionally as another user. Also reports how many bytes of the input the
// helper consumed (the child shares the input's file offset).
//
// A rename gate makes races deterministic: the helper runs under ptrace, and
// right before any of its threads enters its n-th renameat2 (n from 1) the gate
// is called while that thread is held, so a test can make a name appear in a
// plug-in folder exactly between two of the helper's steps. The gated run also
// notes, in order, every rename and every fsync the helper enters, by path, so
// a test can tell what was durable before what moved.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shared/helper_contract.h"

namespace zelkakiv::test {

struct HelperRun {
  int exitStatus = -1;  // -1 when the helper did not exit normally
  std::string out;
  std::string err;
  off_t inputConsumed = 0;
  int renames = 0;  // renameat2 calls seen; counted only with a gate
  // With a gate: "fsync <path>" and "rename <from> -> <to>" (absolute paths as
  // the helper saw them) for each fsync, fdatasync, renameat and renameat2 entered.
  std::vector<std::string> durability;
};

using RenameGate = std::function<void(int renameIndex)>;

std::string helperPath();

// The process id of the helper a gated run is tracing, for a gate that kills
// it (SIGKILL) where it is held; -1 outside a gated run.
pid_t tracedHelper();

// With true, the gate also counts plain renameat calls (a rename that may
// replace its target, as a file written whole and renamed over an old one):
// every rename of the helper is then a place to hold or kill it.
void gateEveryRename(bool every);

// Called from a gate: the thread it holds stays held after the gate returns,
// until `release` (asked from the tracing thread, every few milliseconds)
// returns true; the helper's other threads run on meanwhile.
void holdGatedThreadUntil(std::function<bool()> release);

// The gate also holds the helper at every entry of the system call `number`
// (SYS_fchownat, ...), counted with the renames; -1 turns that off. With
// `path`, only at those whose first path (as InjectedFailure's) satisfies it.
void gateSyscallToo(long number, std::function<bool(const std::string& path)> path = {});

// In a gated run, every entry of the system call `number` whose first path
// (its second argument, below the directory of its first) satisfies `path`
// is skipped and returns -`error` to the helper, as a failing disk would.
// x86-64 only; the default (number -1) injects nothing.
struct InjectedFailure {
  long number = -1;
  std::function<bool(const std::string& path)> path;
  int error = 0;
};
void injectFailure(InjectedFailure failure);

HelperRun runHelper(const std::vector<std::string>& arguments, const std::string& input,
                    std::optional<uid_t> asUser = std::nullopt, const RenameGate& gate = nullptr);

// `zelkakiv-helper --standalone-batch` with the batch as its JSON input.
HelperRun runBatch(const OperationBatch& batch, const RenameGate& gate = nullptr);

std::string batchJson(const OperationBatch& batch);

}  // namespace zelkakiv::test
