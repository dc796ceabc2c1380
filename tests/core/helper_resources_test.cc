// What the helper carries for the service manager and for code signing: its
// job and bundle descriptions inside the executable, its signature, and the
// systemd units that start it on demand.
#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/codesign/elf_section.h"
#include "platform/codesign/static_code.h"
#include "platform/posix/unique_fd.h"
#include "tests/support/sandbox_env.h"
#include "tests/support/signing_fixtures.h"

namespace zelkakiv {
namespace {

using PlistPtr = std::unique_ptr<void, void (*)(plist_t)>;

std::string helper() { return test::buildDir() + "/bin/zelkakiv-helper"; }

// Parses the named ELF section of the built helper as an XML property list. The result is null
// when the file cannot be opened, the section is not found or its text does not parse, so a test
// must assert the pointer before using it. The nodes a test takes out of the tree still belong to
// it, so the returned pointer has to stay alive while they are read.
PlistPtr embedded(const char* section) {
  UniqueFd fd(::open(helper().c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) return {nullptr, plist_free};
  const auto xml = codesign::readElfSection(fd.get(), st.st_size, section, 1 << 20);
  plist_t root = nullptr;
  if (xml) plist_from_xml(xml->data(), static_cast<std::uint32_t>(xml->size()), &root);
  return {root, plist_free};
}

// A missing key or a node of another type gives a fixed placeholder, so a test can pass a lookup
// straight in and see a mismatch instead of a crash. libplist hands out an allocated copy of the
// string, which is copied again and then freed here.
std::string text(plist_t node) {
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return "(not a string)";
  char* value = nullptr;
  plist_get_string_val(node, &value);
  std::string result = value != nullptr ? value : "";
  std::free(value);
  return result;
}

// The client test compares this text character for character with the embedded one, so spacing and
// clause order matter there. The signature test parses it instead.
std::string requirement(const std::string& identifier) {
  return "anchor apple generic and identifier \"" + identifier +
         "\" and certificate leaf[field.1.2.840.113635.100.6.1.13] exists and certificate leaf[subject.OU] = \"" +
         ZELKAKIV_TEST_TEAM_ID + "\"";
}

TEST(HelperResources, TheJobDescriptionStartsTheDaemonForItsService) {
  const PlistPtr job = embedded(".launchd_plist");
  ASSERT_TRUE(job);
  plist_t root = job.get();
  // Exactly the five keys checked below. A key added to the job description fails here until this
  // test covers it too.
  EXPECT_EQ(plist_dict_get_size(root), 5u);
  EXPECT_EQ(text(plist_dict_get_item(root, "Label")), "com.zelkaaudio.kiv.helper");
  plist_t services = plist_dict_get_item(root, "MachServices");
  ASSERT_NE(services, nullptr);
  EXPECT_EQ(plist_dict_get_size(services), 1u);
  plist_t service = plist_dict_get_item(services, "com.zelkaaudio.kiv.helper");
  ASSERT_NE(service, nullptr);
  // Starts at 0 because libplist leaves the value alone when the node is not a boolean, so a wrong
  // type fails the check as false does.
  std::uint8_t enabled = 0;
  plist_get_bool_val(service, &enabled);
  EXPECT_TRUE(enabled);
  EXPECT_EQ(text(plist_dict_get_item(root, "BundleProgram")), "Contents/Resources/zelkakiv-helper");
  plist_t associated = plist_dict_get_item(root, "AssociatedBundleIdentifiers");
  ASSERT_NE(associated, nullptr);
  ASSERT_EQ(plist_array_get_size(associated), 1u);
  EXPECT_EQ(text(plist_array_get_item(associated, 0)), "com.zelkaaudio.kiv");
  EXPECT_EQ(text(plist_dict_get_item(root, "ProcessType")), "Standard");
  EXPECT_EQ(plist_dict_get_item(root, "ProgramArguments"), nullptr);
}

TEST(HelperResources, TheBundleDescriptionNamesTheHelperAndItsAuthorizedClient) {
  const PlistPtr info = embedded(".info_plist");
  ASSERT_TRUE(info);
  plist_t root = info.get();
  const std::map<std::string, std::string> expected = {
      {"CFBundleIdentifier", "com.zelkaaudio.kiv.helper"},
      {"CFBundleName", "ZelKaKivHelper"},
      {"CFBundleVersion", "1"},
      {"CFBundleShortVersionString", "1.0"},
      {"CFBundleExecutable", "zelkakiv-helper"},
      {"CFBundlePackageType", "APPL"},
  };
  // A missing key compares as the placeholder of text() and the message names it. Further keys are
  // tolerated, unlike in the job description, whose size is fixed.
  for (const auto& [key, value] : expected) EXPECT_EQ(text(plist_dict_get_item(root, key.c_str())), value) << key;
  plist_t clients = plist_dict_get_item(root, "SMAuthorizedClients");
  ASSERT_NE(clients, nullptr);
  ASSERT_EQ(plist_array_get_size(clients), 1u);
  EXPECT_EQ(text(plist_array_get_item(clients, 0)), requirement("com.zelkaaudio.kiv"));
}

TEST(HelperResources, TheHelperIsSignedWithItsOwnIdentifier) {
  const auto code = codesign::openStaticCode(helper());
  const codesign::Requirement own = codesign::Requirement::parse(requirement("com.zelkaaudio.kiv.helper"));
  // An invalid signature or an unmet requirement is reported by throwing, so not throwing is the
  // whole check.
  EXPECT_NO_THROW(code->checkValidity(0, &own));
}

// The units as the build tree ships them beside the built client: the service
// starts the built helper (an installation's names the installed one), and
// the service manager accepts both as they are.
TEST(HelperResources, TheBuildTreeUnitsStartTheBuiltHelperAndVerify) {
  const std::string dir = test::buildDir() + "/lib/zelkakiv/systemd";
  const std::string serviceUnit = test::readFile(dir + "/com.zelkaaudio.kiv.helper.service");
  // The newlines on both sides make this match a whole line: extra arguments after the path would
  // fail it.
  EXPECT_THAT(serviceUnit, ::testing::HasSubstr("\nExecStart=" + helper() + "\n"));
  const std::string socketUnit = test::readFile(dir + "/com.zelkaaudio.kiv.helper.socket");
  EXPECT_THAT(socketUnit, ::testing::HasSubstr("\nListenStream=/run/com.zelkaaudio.kiv.helper.socket\n"));
  EXPECT_THAT(socketUnit, ::testing::HasSubstr("\nSocketMode=0666\n"));
  const std::string command = "cd '" + dir +
                              "' && systemd-analyze verify --man=no ./com.zelkaaudio.kiv.helper.socket "
                              "./com.zelkaaudio.kiv.helper.service 2>&1";
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[4096];
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  // The output is read to its end first, so the child cannot block on a full pipe while it is
  // being waited for.
  const int status = ::pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  // Warnings printed with exit status 0 fail the test as well.
  EXPECT_EQ(output, "");
}

}  // namespace
}  // namespace zelkakiv
