// RefusalCode: every way the helper refuses, one code each, and the one table
// of the texts peers read. A text holding "{}" takes a detail there (a path,
// an errno value, a field name), in order; refusalMessage builds the whole
// reply text from the code and its details. Nothing here throws but
// refusalMessage (std::bad_alloc).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace zelkakiv {

enum class RefusalCode : std::uint8_t {
  // A text that no catalogue entry names (given whole by its raiser).
  uncatalogued,

  // The request itself.
  unknownOperation,
  operationUnavailable,
  recordFieldInvalid,
  notRoot,

  // Plug-in folders and the path to them.
  directoryPathInvalid,
  unsupportedPluginDirectory,
  missingDirectory,
  pluginDirectoryUncreatable,
  pluginDirectoryUninspectable,
  pluginDirectoryUnrepairable,
  filesystemRootUnopenable,
  filesystemRootUnprotected,
  directoryComponentRefused,
  folderUninspectable,
  linkedFolderUnavailable,
  folderBlockedByFile,
  linkedFolderNeedsWriteAccess,
  redirectedFolderCustomRules,
  folderRulesUnverifiable,
  redirectedFolderUnprotected,

  // Destinations inside a plug-in folder.
  destinationNotDirectChild,
  destinationNotBrandName,
  backupForeign,

  // The private staging directory.
  stagingParentUnprotected,
  stagingFilesystemUninspectable,
  stagingDirectoryUncreatable,
  stagingDirectoryUnopenable,
  stagingDirectoryReplaced,
  redirectedStagingUnlocatable,
  stagingSpaceShort,

  // Staged input.
  sourceOutsideUserTemporary,
  inputMissingOrCyclic,
  stagedInputUnstatable,
  stagedInputEscapingLink,
  stagedInputSpecialFile,
  stagedInputUnsealable,
  stagedItemUnlockable,
  stagedItemTooManyOwners,
  stagedItemUnlinkable,
  stagedDirectoryUnreadable,
  stagedDirectoryUnremovable,
  atomicMoveFailed,

  // Bundles and packages.
  bundleSignatureRefused,
  rollbackFailed,
  packageNotRegular,
  packageSignatureRefused,
  packageAssessmentRefused,
  installerFailed,
};

// The catalogue's text for `code`, with its "{}" places unfilled ("" for
// uncatalogued).
[[nodiscard]] std::string_view refusalText(RefusalCode code) noexcept;

// The text a peer reads: refusalText with each "{}" replaced by the next
// detail; details beyond the places are ignored, places beyond the details
// stay empty.
[[nodiscard]] std::string refusalMessage(RefusalCode code, std::initializer_list<std::string_view> details = {});

}  // namespace zelkakiv
