#include "helper/core/package_installation.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include "helper/core/operation_record.h"
#include "helper/security/file_operations.h"
#include "helper/security/signature_verification.h"
#include "helper/staging/operation_snapshot.h"
#include "platform/text/utf8_text.h"
#include "shared/helper_failure.h"

namespace zelkakiv::PackageInstallation {
namespace {

constexpr const char* kPkgutil = "/usr/sbin/pkgutil";
constexpr const char* kSpctl = "/usr/sbin/spctl";
constexpr const char* kInstaller = "/usr/sbin/installer";
constexpr const char* kStagedName = "package.pkg";

bool isRegularFileNoFollow(const std::string& path, const InputAccess& input) {
  return input.run([&] {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  });
}

// The staged entry, looked at through the staging directory's descriptor. Only
// root can change that directory, so what this sees is what the tools get.
bool stagedIsRegularFile(const OperationSnapshot& snapshot) {
  struct stat st {};
  return ::fstatat(snapshot.fd(), kStagedName, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

void installPkg(const OperationRecord& record, const OperationContext& context) {
  // The package is the peer's: it is resolved and read with the peer's rights.
  const InputAccess input(context.peer);
  const std::string pkg = OperationSecurity::source(required("path", record), input);

  // Judged on the resolved path, so a link named "x.pkg" to some other file is refused.
  if (!pkg.ends_with(".pkg") || !isRegularFileNoFollow(pkg, input)) {
    throw HelperFailure::rejected(RefusalCode::packageNotRegular);
  }

  // From here on only the sealed copy counts. The peer owns the file it named
  // and may swap it (or a directory above it) after the test above; the copy
  // refuses a final link, and the staged entry is tested again below, so a
  // directory, FIFO or link swapped in never reaches a tool. Whichever regular
  // file was copied, it is that copy, in a directory only root can change, that
  // both checks judge and the installer installs.
  OperationSnapshot snapshot;
  const std::string staged = snapshot.copy(pkg, kStagedName, input);
  if (!stagedIsRegularFile(snapshot)) throw HelperFailure::rejected(RefusalCode::packageNotRegular);

  // A judgement needs the whole report: a verdict that a cut output left out
  // must not turn into an approval.
  const ToolResult signature = snapshot.run(kPkgutil, {"--check-signature", staged});
  if (signature.omittedBytes != 0 ||
      !OperationSecurity::packageSignatureIsApproved(signature.status, signature.output)) {
    throw HelperFailure::rejected(RefusalCode::packageSignatureRefused);
  }

  const ToolResult assessment =
      snapshot.run(kSpctl, {"--assess", "--type", "install", "--verbose=4", "--ignore-cache", staged});
  if (assessment.omittedBytes != 0 ||
      !OperationSecurity::packageAssessmentIsApproved(assessment.status, assessment.output)) {
    throw HelperFailure::rejected(RefusalCode::packageAssessmentRefused);
  }

  const ToolResult installation = snapshot.run(kInstaller, {"-pkg", staged, "-target", "/"});
  if (installation.status != 0) {
    // What the installer printed reaches the peer only as inert text: one
    // line, control characters escaped, bounded by the tool runner.
    throw HelperFailure::rejected(RefusalCode::installerFailed,
                                  {std::to_string(installation.status), visibleText(installation.output)});
  }
  // Leaving scope releases the snapshot, which deletes the staged package.
}

}  // namespace zelkakiv::PackageInstallation
