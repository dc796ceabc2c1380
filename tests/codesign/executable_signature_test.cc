// Executables signed as the build signs its programs: Info.plist embedded in
// .info_plist, the signature appended in the kernel module layout.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "platform/codesign/appended_signature.h"
#include "platform/codesign/cms_signature.h"
#include "platform/codesign/code_signature_error.h"
#include "platform/codesign/code_signer.h"
#include "platform/codesign/openssl_types.h"
#include "platform/codesign/static_code.h"
#include "tests/support/sandbox_env.h"
#include "tests/support/signing_fixtures.h"

namespace zelkakiv::codesign {
namespace {

namespace fs = std::filesystem;
using test::PkiIdentity;

constexpr std::uint32_t kFlags = kCheckAllArchitectures | kCheckNestedCode | kStrictValidate;
constexpr const char* kIdentifier = "com.zelkaaudio.test.signed-fixture";

std::string refusal(const std::string& path, const std::string& requirement = {}) {
  try {
    const auto code = openStaticCode(path);
    if (requirement.empty()) {
      code->checkValidity(kFlags, nullptr);
    } else {
      const Requirement parsed = Requirement::parse(requirement);
      code->checkValidity(kFlags, &parsed);
    }
    return {};
  } catch (const std::exception& e) {
    return e.what();
  }
}

std::string clientRequirement(const std::string& identifier) {
  return "anchor apple generic and identifier \"" + identifier +
         "\" and certificate leaf[field.1.2.840.113635.100.6.1.13] exists and certificate leaf[subject.OU] = \"" +
         test::teamIdentifier() + "\"";
}

void patch(const std::string& path, std::function<void(std::string&)> edit) {
  std::string bytes = test::readFile(path);
  edit(bytes);
  test::writeFile(path, bytes, 0755);
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Exit status of a command run through the shell; -1 when a signal ended it.
int shellStatus(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Replaces the fixture's embedded Info.plist with `plist` and signs the result
// with `identity` directly through the CMS layer, the way an attacker would:
// the signing tool itself would refuse to sign such a list.
void embedAndSign(const std::string& exe, const std::string& plist, PkiIdentity identity) {
  const std::string unsignedCopy = exe + ".unsigned";
  {
    std::string bytes = test::readFile(exe);
    UniqueFd fd(::open(exe.c_str(), O_RDONLY | O_CLOEXEC));
    const auto signature = readAppendedSignature(fd.get(), static_cast<off_t>(bytes.size()));
    ASSERT_TRUE(signature);
    bytes.resize(static_cast<std::size_t>(signature->signedLength));
    test::writeFile(unsignedCopy, bytes, 0755);
  }
  const std::string plistFile = exe + ".plist";
  test::writeFile(plistFile, plist);
  ASSERT_EQ(shellStatus("objcopy --update-section .info_plist='" + plistFile + "' '" + unsignedCopy + "' 2>/dev/null"),
            0);
  const std::string bytes = test::readFile(unsignedCopy);
  const auto signer = SigningIdentity::load(test::keyPath(identity), test::certificatePath(identity));
  BioPtr content(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  test::writeFile(exe, bytes + encodeAppendedSignature(signDetached(signer, content.get())), 0755);
}

class ExecutableSignature : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::makeTempDir("zk-exe-sig");
    exe_ = dir_ + "/signed_fixture";
    fs::copy_file(ZK_SIGNED_FIXTURE, exe_);
  }
  void TearDown() override { test::removeAll(dir_); }
  std::string dir_;
  std::string exe_;
};

TEST_F(ExecutableSignature, TheBuildsSignedProgramVerifiesAndNamesItself) {
  EXPECT_EQ(refusal(exe_), "");
  EXPECT_EQ(refusal(exe_, clientRequirement(kIdentifier)), "");
  EXPECT_NE(refusal(exe_, clientRequirement("com.zelkaaudio.kiv")), "");
  const SigningInformation info = openStaticCode(exe_)->signingInformation();
  EXPECT_FALSE(info.bundle);
  EXPECT_EQ(info.identifier, kIdentifier);
  EXPECT_EQ(info.teamIdentifier, test::teamIdentifier());
  EXPECT_NE(info.infoPlistXml.find("<string>SignedFixture</string>"), std::string::npos);
  // The program still runs with its signature appended.
  EXPECT_EQ(std::system(exe_.c_str()), 0);
}

TEST_F(ExecutableSignature, AnyChangedByteIsRefused) {
  struct Case {
    const char* name;
    std::function<void(std::string&)> edit;
    const char* reason;
  };
  const std::size_t trailer = 12 + kAppendedSignatureMarker.size();
  const Case cases[] = {
      {"code byte flipped", [](std::string& b) { b[b.size() / 3] = static_cast<char>(b[b.size() / 3] ^ 0x40); },
       "does not match"},
      {"embedded Info.plist edited",
       [](std::string& b) {
         const auto at = b.find("SignedFixture");
         ASSERT_NE(at, std::string::npos);
         b[at] = 'X';
       },
       "does not match"},
      {"signature byte flipped",
       [&](std::string& b) { b[b.size() - trailer - 10] = static_cast<char>(b[b.size() - trailer - 10] ^ 0x01); },
       "signature"},
      {"byte appended", [](std::string& b) { b.push_back('\0'); }, "not signed"},
      {"marker cut short", [](std::string& b) { b.pop_back(); }, "not signed"},
      {"signature length too large",
       [&](std::string& b) { b[b.size() - kAppendedSignatureMarker.size() - 4] = '\x7f'; }, "bad length"},
      {"signature length beyond the file",
       [&](std::string& b) {
         b = b.substr(b.size() - trailer - 100);  // keep a short tail only
       },
       "truncated"},
      {"unknown signature type", [&](std::string& b) { b[b.size() - trailer + 2] = 1; }, "unknown format"},
      {"signature removed",
       [&](std::string& b) {
         const auto at = b.rfind(std::string(kAppendedSignatureMarker));
         b.resize(at);
       },
       "not signed"},
  };
  const std::string pristine = test::readFile(exe_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::writeFile(exe_, pristine, 0755);
    patch(exe_, c.edit);
    const std::string why = refusal(exe_);
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
  }
}

TEST_F(ExecutableSignature, ResigningReplacesTheSignatureAndKeepsTheIdentifier) {
  const auto other =
      SigningIdentity::load(test::keyPath(PkiIdentity::otherTeam), test::certificatePath(PkiIdentity::otherTeam));
  const auto size = fs::file_size(exe_);
  signCode(exe_, other);
  EXPECT_LT(fs::file_size(exe_), size + 200);  // replaced, not stacked
  EXPECT_EQ(refusal(exe_), "");
  EXPECT_NE(refusal(exe_, clientRequirement(kIdentifier)), "");
  EXPECT_EQ(openStaticCode(exe_)->signingInformation().teamIdentifier, "ZKOTHER001");
  // The identifier is the embedded one: it cannot be claimed from outside.
  EXPECT_THROW(signCode(exe_, other, "com.zelkaaudio.kiv"), CodeSignatureError);
  // Without an embedded Info.plist there is nothing to sign it as.
  test::writeFile(dir_ + "/plain", "#!/bin/sh\n", 0755);
  EXPECT_THROW(signCode(dir_ + "/plain", other), CodeSignatureError);
}

TEST_F(ExecutableSignature, AnOpenDescriptorIsCheckedWithoutReopening) {
  UniqueFd fd(::open(exe_.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  fs::remove(exe_);  // the name is gone; the descriptor still names the program
  const auto code = staticCodeForExecutable(std::move(fd));
  const Requirement requirement = Requirement::parse(clientRequirement(kIdentifier));
  EXPECT_NO_THROW(code->checkValidity(kFlags, &requirement));
}

// A bundle's main executable that carries its own signature must verify too.
TEST_F(ExecutableSignature, ABundlesSignedMainExecutableMustBeValid) {
  struct Case {
    const char* name;
    PkiIdentity executableSigner;
    bool valid;
  };
  const Case cases[] = {
      {"main executable signed by the maker", PkiIdentity::maker, true},
      {"main executable signed under an untrusted root", PkiIdentity::untrustedRoot, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bundle = dir_ + "/Bundle.vst3";
    test::removeAll(bundle);
    test::makeSampleBundle(bundle, c.name);
    const std::string main = bundle + "/Contents/MacOS/Bundle";
    fs::remove(main);
    fs::copy_file(ZK_SIGNED_FIXTURE, main);
    signCode(main, SigningIdentity::load(test::keyPath(c.executableSigner), test::certificatePath(c.executableSigner)));
    test::signBundle(bundle);
    const std::string why = refusal(bundle);
    if (c.valid) {
      EXPECT_EQ(why, "");
    } else {
      EXPECT_NE(why.find("main executable"), std::string::npos) << why;
    }
  }
}

// An embedded Info.plist nested 35,000 levels deep once overflowed the stack of
// whoever verified or displayed the file. Whoever signed it, every reader must
// now answer with a refusal: a signer that the requirement rules out is turned
// away on its certificate before the list is read, and even the maker's own
// signature does not get a list past the depth bound.
TEST_F(ExecutableSignature, AnEmbeddedInfoPlistNestedTooDeeplyIsRefusedNotFollowed) {
  const std::string deep =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
      "<key>CFBundleIdentifier</key><string>" +
      std::string(kIdentifier) + "</string><key>x</key>" + repeat("<array>", 35000) + repeat("</array>", 35000) +
      "</dict></plist>\n";
  struct Case {
    const char* name;
    PkiIdentity signer;
    const char* reason;  // of checkValidity against the client requirement
  };
  const Case cases[] = {
      {"self-signed", PkiIdentity::selfSigned, "trust anchor"},
      {"another team", PkiIdentity::otherTeam, "requirement"},
      {"the maker", PkiIdentity::maker, "nested too deeply"},
  };
  const std::string pristine = test::readFile(exe_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::writeFile(exe_, pristine, 0755);
    embedAndSign(exe_, deep, c.signer);
    const std::string why = refusal(exe_, clientRequirement(kIdentifier));
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    EXPECT_THROW(openStaticCode(exe_)->signingInformation(), CodeSignatureError);
    const std::string tool = "'" + test::codesignTool() + "' ";
    EXPECT_EQ(shellStatus(tool + "verify '" + exe_ + "' >/dev/null 2>&1"), 1);
    EXPECT_EQ(shellStatus(tool + "display '" + exe_ + "' >/dev/null 2>&1"), 1);
  }
}

// Which team signed is known from the signature alone; a signer that the
// requirement rules out whatever the embedded identifier says is refused before
// the embedded list is parsed at all, so a malformed list does not even get
// its own complaint.
TEST_F(ExecutableSignature, ASignerTheRequirementRulesOutIsRefusedBeforeItsInfoPlistIsRead) {
  embedAndSign(exe_, "<plist><dict><key>CFBundleIdentifier</key><string>x</string></plist>", PkiIdentity::otherTeam);
  const std::string why = refusal(exe_, clientRequirement(kIdentifier));
  EXPECT_NE(why.find("requirement"), std::string::npos) << why;
  EXPECT_EQ(why.find("Info.plist"), std::string::npos) << why;
}

}  // namespace
}  // namespace zelkakiv::codesign
