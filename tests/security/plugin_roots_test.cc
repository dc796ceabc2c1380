// The folder table and the bundle-name grammar decide which names a peer may
// touch in a system plug-in folder; every row here is a name that must be let
// through or kept out.
#include "helper/security/plugin_roots.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/helper_failure.h"

namespace zelkakiv {
namespace {

using OperationSecurity::backup;
using OperationSecurity::destination;

// Written out here instead of being read from the helper's table, so a changed root shows up as a
// failing test.
constexpr const char* kVst3 = "/Library/Audio/Plug-Ins/VST3";
constexpr const char* kComponents = "/Library/Audio/Plug-Ins/Components";
constexpr const char* kAax = "/Library/Application Support/Avid/Audio/Plug-Ins";
// The three refusals follow the order of the checks: first the place, then the name, then whether
// a backup fits its destination. A row's text therefore also fixes which check has to refuse it.
constexpr const char* kNotChild = "destination is not a direct system plugin child";
constexpr const char* kNotBrand = "destination is not a Zel Ka plugin or its transaction artifact";
constexpr const char* kForeign = "backup does not belong to this exact plugin destination";

// Joins without any normalizing, so a row's name reaches the parser exactly as written, including
// "..", line breaks and NULs.
std::string in(const std::string& root, const std::string& name) { return root + "/" + name; }

// Either the parsed record or the refusal text.
struct Parsed {
  // Left value-initialized on a refusal, so it means something only while error is empty.
  Destination value;
  std::string error;
};

template <typename F>
Parsed parse(F&& f) {
  // Catches HelperFailure alone. Any other exception leaves parse and fails the test, so a crash
  // inside the parser cannot pass for a refusal.
  try {
    return Parsed{f(), ""};
  } catch (const HelperFailure& e) {
    // Every refusal must be of the kind rejected, whatever its text. EXPECT is used because ASSERT
    // cannot stand in a function that returns a value.
    EXPECT_EQ(e.kind(), HelperFailure::Kind::rejected);
    return Parsed{{}, e.what()};
  }
}

// Compares the whole map, so an added folder fails the test just as a missing or changed one does.
TEST(PluginRoots, TableIsTheThreeFoldersWithTheirOwnExtensions) {
  const std::map<std::string, std::string> expected = {
      {kComponents, "component"}, {kVst3, "vst3"}, {kAax, "aaxplugin"}};
  EXPECT_EQ(OperationSecurity::roots(), expected);
}

// Membership is by exact text: a trailing slash, other letter case or a bundle below a root is
// enough to be refused. So are /Library and /Library/Application Support, although they are
// parents of listed folders.
TEST(PluginRoots, OnlyTheSevenAncestorsMayBeRepaired) {
  struct Case {
    const char* path;
    bool member;
  };
  for (const Case& c : std::vector<Case>{
           {"/Library/Audio", true},
           {"/Library/Audio/Plug-Ins", true},
           {"/Library/Audio/Plug-Ins/Components", true},
           {"/Library/Audio/Plug-Ins/VST3", true},
           {"/Library/Application Support/Avid", true},
           {"/Library/Application Support/Avid/Audio", true},
           {"/Library/Application Support/Avid/Audio/Plug-Ins", true},
           {"/Library", false},
           {"/Library/Application Support", false},
           {"/Library/Audio/", false},
           {"/library/audio", false},
           {"/Library/Audio/Plug-Ins/VST3/ZelKa X.vst3", false},
           {"", false},
       }) {
    EXPECT_EQ(OperationSecurity::isPluginDirectoryAncestor(c.path), c.member) << c.path;
  }
}

struct DestinationCase {
  std::string path;
  // Whether stage and backup names are let through; the same path can be refused with false and
  // accepted with true.
  bool artifacts;
  // The only field of the result a row has to give, since the root and the name follow from path.
  std::string bundleName;  // expected on success
  std::string error;       // expected refusal, empty for success
};

TEST(PluginRoots, DestinationAcceptsOnlyBrandBundlesAndTheirArtifactsDirectlyInARoot) {
  // The identifier after the artifact suffix may have 1 to 100 characters. These two lie on either
  // side of the upper limit.
  const std::string id100(100, 'a');
  const std::string id101(101, 'a');
  // Something must follow the brand, so "ZelKa.vst3" is refused, and an extension counts only in
  // its own folder. The row with a NUL passes its length, 12 + 1 + 1 = 14, or the string would end
  // as a valid name. Identifiers take letters, digits and hyphens, so "1-2" passes while "a_b" and
  // "a.b" do not, and a second suffix is refused.
  const std::vector<DestinationCase> cases = {
      // Brand bundles, compared without regard to case, each in its own folder.
      {in(kVst3, "ZelKa Reverb.vst3"), false, "ZelKa Reverb.vst3", ""},
      {in(kVst3, "zel ka reverb.VST3"), false, "zel ka reverb.VST3", ""},
      {in(kVst3, "ZELKA-X.vst3"), false, "ZELKA-X.vst3", ""},
      {in(kVst3, "Zel Ka_Delay 2.vst3"), false, "Zel Ka_Delay 2.vst3", ""},
      {in(kComponents, "ZelKa Reverb.component"), false, "ZelKa Reverb.component", ""},
      {in(kAax, "ZelKa Reverb.aaxplugin"), false, "ZelKa Reverb.aaxplugin", ""},
      {in(kComponents, "ZelKa Reverb.vst3"), false, "", kNotBrand},
      {in(kVst3, "ZelKa.vst3"), false, "", kNotBrand},
      {in(kVst3, "ZelKa.Pro.vst3"), false, "", kNotBrand},
      {in(kVst3, "My ZelKa X.vst3"), false, "", kNotBrand},
      {in(kVst3, "Zel  Ka X.vst3"), false, "", kNotBrand},
      {in(kVst3, "ZelKa X.vst3 "), false, "", kNotBrand},
      {in(kVst3, "ZelKa X.vst3\n"), false, "", kNotBrand},
      {in(kVst3, "ZelKa X.vst3\n"), true, "", kNotBrand},
      {in(kVst3, std::string("ZelKa X.vst3\0x", 14)), true, "", kNotBrand},
      {in(kVst3, "ZelKa \xff.vst3"), false, "", kNotBrand},
      {in(kVst3, "."), false, "", kNotBrand},
      {in(kVst3, ".."), false, "", kNotBrand},
      // The bridge bundle, compared with case.
      {in(kVst3, "Tessaline.vst3"), false, "Tessaline.vst3", ""},
      {in(kAax, "Tessaline.aaxplugin"), false, "Tessaline.aaxplugin", ""},
      {in(kVst3, "tessaline.vst3"), false, "", kNotBrand},
      {in(kVst3, "Tessaline.VST3"), false, "", kNotBrand},
      // Transaction artifacts only when asked for; the suffix ignores case.
      {in(kVst3, "ZelKa X.vst3.zelka-backup-A1"), false, "", kNotBrand},
      {in(kVst3, "ZelKa X.vst3.zelka-backup-A1"), true, "ZelKa X.vst3", ""},
      {in(kVst3, "ZelKa Reverb.vst3.zelka-stage-7F3A"), true, "ZelKa Reverb.vst3", ""},
      {in(kVst3, "ZelKa X.vst3.ZELKA-STAGE-1"), true, "ZelKa X.vst3", ""},
      {in(kVst3, "Tessaline.vst3.zelka-backup-1-2"), true, "Tessaline.vst3", ""},
      {in(kVst3, "ZelKa X.vst3.zelka-backup-" + id100), true, "ZelKa X.vst3", ""},
      {in(kVst3, "ZelKa X.vst3.zelka-backup-" + id101), true, "", kNotBrand},
      {in(kVst3, "ZelKa X.vst3.zelka-backup-"), true, "", kNotBrand},
      {in(kVst3, "ZelKa X.vst3.zelka-backup-a_b"), true, "", kNotBrand},
      {in(kVst3, "ZelKa X.vst3.zelka-backup-a.b"), true, "", kNotBrand},
      {in(kVst3, "ZelKa X.vst3.zelka-undo-1"), true, "", kNotBrand},
      {in(kVst3, "ZelKa X.vst3.zelka-backup-1.zelka-backup-2"), true, "", kNotBrand},
      // Only direct children of a root, written canonically.
      {"/Library/Audio/Plug-Ins/VST3/Sub/ZelKa X.vst3", false, "", kNotChild},
      {"Library/Audio/Plug-Ins/VST3/ZelKa X.vst3", false, "", kNotChild},
      {"/Library/Audio/Plug-Ins/VST3/ZelKa X.vst3/", false, "", kNotChild},
      {"/Library/Audio/Plug-Ins/VST3//ZelKa X.vst3", false, "", kNotChild},
      {"//Library/Audio/Plug-Ins/VST3/ZelKa X.vst3", false, "", kNotChild},
      {"/Library/Audio/Plug-Ins/VST3/../VST3/ZelKa X.vst3", false, "", kNotChild},
      {"/library/audio/plug-ins/vst3/ZelKa X.vst3", false, "", kNotChild},
      {kVst3, false, "", kNotChild},
      {"/Library/Audio/Plug-Ins", false, "", kNotChild},
      {"/", false, "", kNotChild},
      {"", false, "", kNotChild},
  };
  for (const DestinationCase& c : cases) {
    const Parsed got = parse([&] { return destination(c.path, c.artifacts); });
    EXPECT_EQ(got.error, c.error) << c.path << " artifacts=" << c.artifacts;
    // The record is compared only when success was both expected and reached. Otherwise the line
    // above has already reported the mismatch.
    if (c.error.empty() && got.error.empty()) {
      const std::size_t slash = c.path.rfind('/');
      // For ".../VST3/ZelKa X.vst3.zelka-backup-A1" the root is ".../VST3", the name keeps the
      // suffix, and bundleName is "ZelKa X.vst3" without it.
      EXPECT_EQ(got.value, (Destination{c.path.substr(0, slash), c.path.substr(slash + 1), c.bundleName})) << c.path;
    }
  }
}

// A backup path passes the same parsing as a destination and must then match the given one in
// folder and bundle name.
TEST(PluginRoots, BackupMustBelongToExactlyThatBundleInTheSameFolder) {
  const Destination x = destination(in(kVst3, "ZelKa X.vst3"));
  // A valid destination that differs from x in letter case alone. The brand check ignores case but
  // the match with a backup does not, so a backup of "ZelKa X.vst3" is foreign to it.
  const Destination lower = destination(in(kVst3, "zelka x.vst3"));
  const Destination component = destination(in(kComponents, "ZelKa X.component"));
  struct Case {
    std::string path;
    Destination forDestination;
    std::string error;
  };
  // A stage artifact parses but is no backup, and neither is the bare bundle. The upper-case
  // suffix, which destination accepts, is refused here. The last two rows never reach the
  // ownership check: the name or the place refuses them first.
  const std::vector<Case> cases = {
      {in(kVst3, "ZelKa X.vst3.zelka-backup-7F3A"), x, ""},
      {in(kVst3, "ZelKa X.vst3.zelka-backup-" + std::string(100, '9')), x, ""},
      {in(kVst3, "ZelKa X.vst3.zelka-stage-1"), x, kForeign},
      {in(kVst3, "ZelKa X.vst3.ZELKA-BACKUP-1"), x, kForeign},
      {in(kVst3, "ZelKa Y.vst3.zelka-backup-1"), x, kForeign},
      {in(kVst3, "ZelKa X.vst3"), x, kForeign},
      {in(kVst3, "ZelKa X.vst3.zelka-backup-1"), lower, kForeign},
      {in(kVst3, "ZelKa X.vst3.zelka-backup-1"), component, kForeign},
      // A correctly named backup in another folder carries that folder's
      // extension, so the name grammar refuses it first.
      {in(kComponents, "ZelKa X.vst3.zelka-backup-1"), x, kNotBrand},
      {in(kVst3, "Sub/ZelKa X.vst3.zelka-backup-1"), x, kNotChild},
  };
  for (const Case& c : cases) {
    const Parsed got = parse([&] { return backup(c.path, c.forDestination); });
    EXPECT_EQ(got.error, c.error) << c.path << " for " << c.forDestination.name;
    if (c.error.empty() && got.error.empty()) {
      // The accepted rows all belong to x, so root and bundleName are fixed values. An accepted
      // row for another destination would need its own expectations here.
      EXPECT_EQ(got.value.root, kVst3);
      // The name keeps the backup suffix, so it is the entry as it stands in the folder, while
      // bundleName is the bundle it was made from.
      EXPECT_EQ(got.value.name, c.path.substr(c.path.rfind('/') + 1));
      EXPECT_EQ(got.value.bundleName, "ZelKa X.vst3");
    }
  }
}

}  // namespace
}  // namespace zelkakiv
