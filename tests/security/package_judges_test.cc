// The two package judges read the output of the system's package signature
// checker and install assessment; they decide whether the installer may run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "helper/security/signature_verification.h"
#include "tests/support/signing_fixtures.h"

namespace zelkakiv {
namespace {

// One run of a tool as the judge sees it: exit status and output text. The name serves only to
// identify the row in a failure message.
struct Case {
  const char* name;
  int exitCode;
  std::string output;
  bool approved;
};

// Builds the checker's report around a certificate chain. The default status holds the trust line,
// so a row can spoil the chain or the status and leave the other valid. The chain has to bring its
// own line ends.
std::string checkerOutput(const std::string& chain,
                          const std::string& status = "signed by a certificate trusted by macOS") {
  return "Package \"ZelKa Reverb.pkg\":\n   Status: " + status + "\n   Certificate Chain:\n" + chain;
}

// Approval needs exit status 0, the trust line and the maker's installer certificate as entry 1,
// all together. Most refused rows spoil just one of these, so a failing row points at the rule
// that broke.
TEST(PackageSignatureIsApproved, DemandsTheMakersInstallerCertificateFirstInATrustedChain) {
  // Taken from the fixtures, so the rows follow the configured team and the expectations hold no
  // copy of it.
  const std::string team = test::teamIdentifier();
  const std::string leaf = "    1. Developer ID Installer: Zel Ka Audio (" + team + ")\n";
  const std::string rest =
      "       Expires: 2030-01-01 00:00:00 +0000\n"
      "    2. Developer ID Certification Authority\n"
      "    3. Apple Root CA\n";
  // The signer's name is free, even with parentheses in it, while the team must be the whole last
  // parenthesis: "(X" + team + ")" and text after the closing one are refused. Entry numbers are
  // compared whole, so 11 does not pass as 1. Spaces, tabs and a CR around the line do not matter.
  const std::vector<Case> cases = {
      {"maker's installer certificate", 0, checkerOutput(leaf + rest), true},
      {"any signer name with the team", 0,
       checkerOutput("1. Developer ID Installer: Some (Other) Name (" + team + ")\n" + rest), true},
      {"trailing white space and CR", 0,
       checkerOutput("\t1. Developer ID Installer: Zel Ka Audio (" + team + ")  \r\n" + rest), true},
      {"non-zero status", 1, checkerOutput(leaf + rest), false},
      {"without the trust line", 0, checkerOutput(leaf + rest, "signed by a developer certificate"), false},
      {"trust line in another case", 0, checkerOutput(leaf + rest, "Signed By A Certificate Trusted By macOS"), false},
      {"another team", 0, checkerOutput("    1. Developer ID Installer: Zel Ka Audio (ZKOTHER001)\n" + rest), false},
      {"team inside a longer word", 0,
       checkerOutput("    1. Developer ID Installer: Zel Ka Audio (X" + team + ")\n" + rest), false},
      {"maker's certificate as second entry", 0,
       checkerOutput(
           "    1. Developer ID Installer: Other (ZKOTHER001)\n    2. Developer ID Installer: Zel Ka Audio (" + team +
           ")\n"),
       false},
      {"entry 11 is not entry 1", 0, checkerOutput("    11. Developer ID Installer: Zel Ka Audio (" + team + ")\n"),
       false},
      {"application certificate", 0,
       checkerOutput("    1. Developer ID Application: Zel Ka Audio (" + team + ")\n" + rest), false},
      {"letter case of the prefix", 0,
       checkerOutput("    1. developer id installer: Zel Ka Audio (" + team + ")\n" + rest), false},
      {"text after the team", 0,
       checkerOutput("    1. Developer ID Installer: Zel Ka Audio (" + team + ") revoked\n" + rest), false},
      {"empty output", 0, "", false},
  };
  for (const Case& c : cases) {
    // Adds the row's name to any failure below, since the EXPECT itself would show just the two
    // booleans.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OperationSecurity::packageSignatureIsApproved(c.exitCode, c.output), c.approved);
  }
}

// Approval needs exit status 0, a line ending in ": accepted" and exactly one source line with an
// allowed value. Words that hint at an override refuse the output wherever they stand.
TEST(PackageAssessmentIsApproved, DemandsAcceptanceFromOneDeveloperIdSourceWithoutOverride) {
  // The first line of a good report, ending in a line break so that rows can append their source
  // line directly.
  const std::string accepted = "/private/var/db/.zelkakiv-helper.Ab12Cd34/package.pkg: accepted\n";
  // Two source lines are refused even when both are acceptable. The source prefix is compared with
  // case, the override words without. The later rows fix what ends a line: CR, vertical tab, form
  // feed and the UTF-8 forms of U+0085, U+2028 and U+2029 do, a space does not. With a space,
  // acceptance and source form one line and neither is recognized.
  const std::vector<Case> cases = {
      {"notarized Developer ID", 0,
       accepted + "source=Notarized Developer ID\norigin=Developer ID Installer: Zel Ka Audio\n", true},
      {"Developer ID", 0, accepted + "source=Developer ID\n", true},
      {"non-zero status", 3, accepted + "source=Notarized Developer ID\n", false},
      {"unnotarized source", 0, accepted + "source=Unnotarized Developer ID\n", false},
      {"system source", 0, accepted + "source=Apple System\n", false},
      {"source with more text", 0, accepted + "source=Developer ID (extra)\n", false},
      {"two acceptable source lines", 0, accepted + "source=Developer ID\nsource=Developer ID\n", false},
      {"no source line", 0, accepted, false},
      {"source prefix in another case", 0, accepted + "Source=Developer ID\n", false},
      {"override", 0, accepted + "source=Developer ID\nnote: security override\n", false},
      {"override in mixed case", 0, accepted + "source=Developer ID\nOvErRiDe=yes\n", false},
      {"disabled", 0, accepted + "source=Developer ID\nassessments Disabled\n", false},
      {"user choice", 0, accepted + "source=Developer ID\nby USER CHOICE\n", false},
      {"explicit approval", 0, accepted + "source=Developer ID\nexplicit approval given\n", false},
      {"accepted without colon", 0, "/tmp/package.pkg accepted\nsource=Developer ID\n", false},
      {"rejected", 0, "/tmp/package.pkg: rejected\nsource=Developer ID\n", false},
      {"trimmed lines", 0, "  /tmp/p.pkg: accepted \t\r\n\t  source=Notarized Developer ID\r\r\n", true},
      {"CR only", 0, "/tmp/p.pkg: accepted\rsource=Developer ID\r", true},
      {"vertical tab and form feed", 0, "/tmp/p.pkg: accepted\vsource=Developer ID\f", true},
      {"next line", 0, "/tmp/p.pkg: accepted\xC2\x85source=Developer ID", true},
      {"line separator", 0, "/tmp/p.pkg: accepted\xE2\x80\xA8source=Developer ID", true},
      {"paragraph separator", 0, "/tmp/p.pkg: accepted\xE2\x80\xA9source=Developer ID", true},
      {"source split across no break", 0, "/tmp/p.pkg: accepted source=Developer ID", false},
      {"empty output", 0, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OperationSecurity::packageAssessmentIsApproved(c.exitCode, c.output), c.approved);
  }
}

}  // namespace
}  // namespace zelkakiv
