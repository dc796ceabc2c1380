/*
 * Turns a refusal code and its details into the sentence a peer reads. refusalText picks a fixed
 * template by code, and refusalMessage copies that template into a new string, putting one detail
 * in each "{}". The HelperFailure factories that take a code go through refusalMessage once, when
 * the failure is made. No state is kept between calls, and the texts do not include
 * kRejectedMarker.
 */
#include "shared/refusal.h"

namespace zelkakiv {

// Each returned view points at a string literal, which lives as long as the program, so a caller
// may keep it without copying.
std::string_view refusalText(RefusalCode code) noexcept {
  // A switch with no default: the compiler names any code left without a text.
  switch (code) {
    // With no template there is nowhere to put a detail: refusalMessage gives "" for this code
    // whatever details it gets. HelperFailure::rejected(std::string) therefore passes its text
    // straight to the constructor.
    case RefusalCode::uncatalogued:
      return "";

    case RefusalCode::unknownOperation:
      return "unknown privileged operation";
    case RefusalCode::operationUnavailable:
      return "privileged operation is not available";
    // The number of "{}" here must match what the raisers pass, since nothing checks it: a place
    // added without a detail simply comes out blank. With the detail "op" this reads "missing or
    // invalid op".
    case RefusalCode::recordFieldInvalid:
      return "missing or invalid {}";
    case RefusalCode::notRoot:
      return "install helper must run as root";

    case RefusalCode::directoryPathInvalid:
      return "invalid directory path";
    case RefusalCode::unsupportedPluginDirectory:
      return "unsupported plugin directory";
    // HelperFailure::kind() and isMissingDirectory() compare the code, not this wording, so
    // rewording it does not change how the failure is classified.
    case RefusalCode::missingDirectory:
      return "plugin directory does not exist";
    case RefusalCode::pluginDirectoryUncreatable:
      return "cannot create required system plugin directory";
    case RefusalCode::pluginDirectoryUninspectable:
      return "cannot inspect system plugin directory permissions";
    case RefusalCode::pluginDirectoryUnrepairable:
      return "cannot make system plugin directory readable";
    case RefusalCode::filesystemRootUnopenable:
      return "cannot open filesystem root";
    case RefusalCode::filesystemRootUnprotected:
      return "filesystem root is not protected for administrator installation";
    // Two places, filled by position: the component comes first and the detail in brackets second.
    // Swapped details would still compile and give a misleading sentence.
    case RefusalCode::directoryComponentRefused:
      return "directory component {} is missing or contains a symlink ({})";
    case RefusalCode::folderUninspectable:
      return "Cannot inspect plug-in folder {}.";
    // The compiler joins the adjacent literals into one text, so the space that ends the first
    // piece is what separates "folder," from "then".
    case RefusalCode::linkedFolderUnavailable:
      return "The linked plug-in folder at {} is unavailable. Reconnect its drive or restore its folder, "
             "then retry in Kiv.";
    case RefusalCode::folderBlockedByFile:
      return "A file is blocking the plug-in folder at {}. Move that file in Finder, then retry in Kiv. "
             "Kiv has preserved it.";
    case RefusalCode::linkedFolderNeedsWriteAccess:
      return "The linked plug-in folder at {} needs write access for your account. Update its permissions in "
             "Finder, then retry in Kiv.";
    case RefusalCode::redirectedFolderCustomRules:
      return "The redirected plug-in folder at {} has custom access rules. Give your account write access in "
             "Finder, then retry in Kiv.";
    case RefusalCode::folderRulesUnverifiable:
      return "Cannot verify access rules on plug-in folder {}. Check its permissions in Finder, then retry in Kiv.";
    case RefusalCode::redirectedFolderUnprotected:
      return "The redirected plug-in folder at {} is not protected for administrator installation. Give your "
             "account write access to that folder, then retry in Kiv.";

    case RefusalCode::destinationNotDirectChild:
      return "destination is not a direct system plugin child";
    case RefusalCode::destinationNotBrandName:
      return "destination is not a Zel Ka plugin or its transaction artifact";
    case RefusalCode::backupForeign:
      return "backup does not belong to this exact plugin destination";

    case RefusalCode::stagingParentUnprotected:
      return "The staging folder {} is not protected for administrator installation. It and every folder above it "
             "must be owned by root and writable by root alone, without custom access rules; ask an administrator "
             "to repair it, then retry in Kiv.";
    case RefusalCode::stagingFilesystemUninspectable:
      return "cannot inspect plugin staging filesystem";
    case RefusalCode::stagingDirectoryUncreatable:
      return "cannot create private staging directory";
    case RefusalCode::stagingDirectoryUnopenable:
      return "cannot open private staging directory ({})";
    case RefusalCode::stagingDirectoryReplaced:
      return "staging directory is no longer the one created";
    case RefusalCode::redirectedStagingUnlocatable:
      return "cannot locate redirected plugin staging directory";
    // Details are text, so the raiser formats both numbers beforehand, needed bytes first: "500"
    // and "200" give "needs 500 bytes, 200 available".
    case RefusalCode::stagingSpaceShort:
      return "not enough space to stage input: needs {} bytes, {} available";

    case RefusalCode::sourceOutsideUserTemporary:
      return "source must be inside the user temporary directory";
    case RefusalCode::inputMissingOrCyclic:
      return "input does not exist or contains a cyclic link";
    case RefusalCode::stagedInputUnstatable:
      return "cannot stat staged input";
    case RefusalCode::stagedInputEscapingLink:
      return "staged input contains an escaping or cyclic symlink";
    case RefusalCode::stagedInputSpecialFile:
      return "staged input contains a special file or shared hard link";
    case RefusalCode::stagedInputUnsealable:
      return "cannot seal staged input permissions";
    case RefusalCode::stagedItemUnlockable:
      return "cannot lock staged item";
    case RefusalCode::stagedItemTooManyOwners:
      return "staged item has too many entries with an owner or mode of their own to record";
    case RefusalCode::stagedItemUnlinkable:
      return "cannot unlink staged item";
    case RefusalCode::stagedDirectoryUnreadable:
      return "cannot read staged directory";
    case RefusalCode::stagedDirectoryUnremovable:
      return "cannot remove staged directory";
    case RefusalCode::atomicMoveFailed:
      return "atomic plugin move failed: {}";

    case RefusalCode::bundleSignatureRefused:
      return "bundle signature is invalid or is not from Zel Ka Audio";
    case RefusalCode::rollbackFailed:
      return "replacement and rollback failed; original preserved at {}";
    case RefusalCode::packageNotRegular:
      return "package must be a regular .pkg file";
    case RefusalCode::packageSignatureRefused:
      return "package must have a valid trusted Zel Ka Audio Installer signature";
    case RefusalCode::packageAssessmentRefused:
      return "package must pass Apple's Developer ID install assessment without a security override";
    case RefusalCode::installerFailed:
      return "installer failed ({}): {}";
  }
  // Reached only by a value that is no enumerator, such as one cast from an integer. Without this
  // return, running off the end of the function would be undefined behaviour.
  return "";
}

// The details are views that are read only during the call. The result owns its copy, so their
// storage may go away afterwards.
std::string refusalMessage(RefusalCode code, std::initializer_list<std::string_view> details) {
  constexpr std::string_view kPlace = "{}";
  std::string_view rest = refusalText(code);
  const std::string_view* detail = details.begin();
  std::string message;
  // Searches only what is left of the template, never the message built so far, so a detail that
  // itself holds "{}", such as an odd path, is copied as it stands and takes no later detail. For
  // "installer failed ({}): {}" with "1" and "disk full", the first place is at 18 and the next at
  // 3 of the remaining "): {}", giving "installer failed (1): disk full".
  for (std::size_t at = rest.find(kPlace); at != std::string_view::npos; at = rest.find(kPlace)) {
    message.append(rest.substr(0, at));
    // The check keeps the pointer from being read past the end of the list when details run short.
    if (detail != details.end()) message.append(*detail++);
    // Dropping the place along with the text before it makes each pass shorten the template, which
    // is what ends the loop.
    rest.remove_prefix(at + kPlace.size());
  }
  // Adds what follows the last place, or the whole template when it has none.
  message.append(rest);
  return message;
}

}  // namespace zelkakiv
