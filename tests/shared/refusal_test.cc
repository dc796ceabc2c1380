// The refusal catalogue: each code reads exactly the text peers have always
// been given, details land where the text has room for them, and no two codes
// share a text.
#include "shared/refusal.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "shared/helper_failure.h"

namespace zelkakiv {
namespace {

struct Case {
  RefusalCode code;
  std::vector<std::string_view> details;
  std::string message;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {RefusalCode::uncatalogued, {}, ""},
      {RefusalCode::unknownOperation, {}, "unknown privileged operation"},
      {RefusalCode::operationUnavailable, {}, "privileged operation is not available"},
      {RefusalCode::recordFieldInvalid, {"path"}, "missing or invalid path"},
      {RefusalCode::notRoot, {}, "install helper must run as root"},
      {RefusalCode::directoryPathInvalid, {}, "invalid directory path"},
      {RefusalCode::unsupportedPluginDirectory, {}, "unsupported plugin directory"},
      {RefusalCode::missingDirectory, {}, "plugin directory does not exist"},
      {RefusalCode::pluginDirectoryUncreatable, {}, "cannot create required system plugin directory"},
      {RefusalCode::pluginDirectoryUninspectable, {}, "cannot inspect system plugin directory permissions"},
      {RefusalCode::pluginDirectoryUnrepairable, {}, "cannot make system plugin directory readable"},
      {RefusalCode::filesystemRootUnopenable, {}, "cannot open filesystem root"},
      {RefusalCode::filesystemRootUnprotected, {}, "filesystem root is not protected for administrator installation"},
      {RefusalCode::directoryComponentRefused,
       {"Audio", "40"},
       "directory component Audio is missing or contains a symlink (40)"},
      {RefusalCode::folderUninspectable, {"/Library/Audio"}, "Cannot inspect plug-in folder /Library/Audio."},
      {RefusalCode::linkedFolderUnavailable,
       {"/L/VST3"},
       "The linked plug-in folder at /L/VST3 is unavailable. Reconnect its drive or restore its folder, then retry "
       "in Kiv."},
      {RefusalCode::folderBlockedByFile,
       {"/L/VST3"},
       "A file is blocking the plug-in folder at /L/VST3. Move that file in Finder, then retry in Kiv. Kiv has "
       "preserved it."},
      {RefusalCode::linkedFolderNeedsWriteAccess,
       {"/L/VST3"},
       "The linked plug-in folder at /L/VST3 needs write access for your account. Update its permissions in Finder, "
       "then retry in Kiv."},
      {RefusalCode::redirectedFolderCustomRules,
       {"/V/x"},
       "The redirected plug-in folder at /V/x has custom access rules. Give your account write access in Finder, "
       "then retry in Kiv."},
      {RefusalCode::folderRulesUnverifiable,
       {"/V/x"},
       "Cannot verify access rules on plug-in folder /V/x. Check its permissions in Finder, then retry in Kiv."},
      {RefusalCode::redirectedFolderUnprotected,
       {"/V/x"},
       "The redirected plug-in folder at /V/x is not protected for administrator installation. Give your account "
       "write access to that folder, then retry in Kiv."},
      {RefusalCode::destinationNotDirectChild, {}, "destination is not a direct system plugin child"},
      {RefusalCode::destinationNotBrandName, {}, "destination is not a Zel Ka plugin or its transaction artifact"},
      {RefusalCode::backupForeign, {}, "backup does not belong to this exact plugin destination"},
      {RefusalCode::stagingParentUnprotected,
       {"/private/var/db"},
       "The staging folder /private/var/db is not protected for administrator installation. It and every folder "
       "above it must be owned by root and writable by root alone, without custom access rules; ask an "
       "administrator to repair it, then retry in Kiv."},
      {RefusalCode::stagingFilesystemUninspectable, {}, "cannot inspect plugin staging filesystem"},
      {RefusalCode::stagingDirectoryUncreatable, {}, "cannot create private staging directory"},
      {RefusalCode::stagingDirectoryUnopenable, {"13"}, "cannot open private staging directory (13)"},
      {RefusalCode::stagingDirectoryReplaced, {}, "staging directory is no longer the one created"},
      {RefusalCode::redirectedStagingUnlocatable, {}, "cannot locate redirected plugin staging directory"},
      {RefusalCode::stagingSpaceShort, {"10", "4"}, "not enough space to stage input: needs 10 bytes, 4 available"},
      {RefusalCode::sourceOutsideUserTemporary, {}, "source must be inside the user temporary directory"},
      {RefusalCode::inputMissingOrCyclic, {}, "input does not exist or contains a cyclic link"},
      {RefusalCode::stagedInputUnstatable, {}, "cannot stat staged input"},
      {RefusalCode::stagedInputEscapingLink, {}, "staged input contains an escaping or cyclic symlink"},
      {RefusalCode::stagedInputSpecialFile, {}, "staged input contains a special file or shared hard link"},
      {RefusalCode::stagedInputUnsealable, {}, "cannot seal staged input permissions"},
      {RefusalCode::stagedItemUnlockable, {}, "cannot lock staged item"},
      {RefusalCode::stagedItemTooManyOwners,
       {},
       "staged item has too many entries with an owner or mode of their own to record"},
      {RefusalCode::stagedItemUnlinkable, {}, "cannot unlink staged item"},
      {RefusalCode::stagedDirectoryUnreadable, {}, "cannot read staged directory"},
      {RefusalCode::stagedDirectoryUnremovable, {}, "cannot remove staged directory"},
      {RefusalCode::atomicMoveFailed, {"File exists"}, "atomic plugin move failed: File exists"},
      {RefusalCode::bundleSignatureRefused, {}, "bundle signature is invalid or is not from Zel Ka Audio"},
      {RefusalCode::rollbackFailed, {"/L/x.vst3"}, "replacement and rollback failed; original preserved at /L/x.vst3"},
      {RefusalCode::packageNotRegular, {}, "package must be a regular .pkg file"},
      {RefusalCode::packageSignatureRefused, {}, "package must have a valid trusted Zel Ka Audio Installer signature"},
      {RefusalCode::packageAssessmentRefused,
       {},
       "package must pass Apple's Developer ID install assessment without a security override"},
      {RefusalCode::installerFailed, {"1", "no disk"}, "installer failed (1): no disk"},
  };
  return table;
}

std::string messageOf(const Case& c) {
  switch (c.details.size()) {
    case 0:
      return refusalMessage(c.code);
    case 1:
      return refusalMessage(c.code, {c.details[0]});
    default:
      return refusalMessage(c.code, {c.details[0], c.details[1]});
  }
}

TEST(RefusalCatalogue, EveryCodeReadsItsText) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(static_cast<int>(c.code));
    EXPECT_EQ(messageOf(c), c.message);
  }
}

TEST(RefusalCatalogue, TheTableCoversEveryCodeOnce) {
  std::set<RefusalCode> seen;
  for (const Case& c : cases()) EXPECT_TRUE(seen.insert(c.code).second) << static_cast<int>(c.code);
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(RefusalCode::installerFailed) + 1);
}

TEST(RefusalCatalogue, NoTwoCodesShareAText) {
  std::set<std::string_view> texts;
  for (const Case& c : cases()) {
    if (c.code == RefusalCode::uncatalogued) continue;
    EXPECT_FALSE(refusalText(c.code).empty()) << static_cast<int>(c.code);
    EXPECT_TRUE(texts.insert(refusalText(c.code)).second) << refusalText(c.code);
  }
}

TEST(RefusalCatalogue, DetailsAreTakenAsTheyAre) {
  // A detail that itself looks like a place is not filled again.
  EXPECT_EQ(refusalMessage(RefusalCode::directoryComponentRefused, {"{}", "2"}),
            "directory component {} is missing or contains a symlink (2)");
  // Missing details leave their places empty; extra ones are dropped.
  EXPECT_EQ(refusalMessage(RefusalCode::stagingSpaceShort, {"7"}),
            "not enough space to stage input: needs 7 bytes,  available");
  EXPECT_EQ(refusalMessage(RefusalCode::stagedInputUnstatable, {"extra"}), "cannot stat staged input");
}

TEST(HelperFailureCode, CarriesItsCodeAndText) {
  const HelperFailure rejected = HelperFailure::rejected(RefusalCode::folderUninspectable, {"/L"});
  EXPECT_EQ(rejected.code(), RefusalCode::folderUninspectable);
  EXPECT_EQ(rejected.kind(), HelperFailure::Kind::rejected);
  EXPECT_STREQ(rejected.what(), "Cannot inspect plug-in folder /L.");

  const HelperFailure missing = HelperFailure::missingDirectory();
  EXPECT_EQ(missing.code(), RefusalCode::missingDirectory);
  EXPECT_TRUE(missing.isMissingDirectory());
  EXPECT_STREQ(missing.what(), "plugin directory does not exist");

  const HelperFailure free = HelperFailure::rejected(std::string("said whole"));
  EXPECT_EQ(free.code(), RefusalCode::uncatalogued);
  EXPECT_STREQ(free.what(), "said whole");
}

}  // namespace
}  // namespace zelkakiv
