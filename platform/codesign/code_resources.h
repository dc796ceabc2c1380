// CodeResources: the manifest that a bundle's signature covers. It lists every
// entry of the bundle (except the signature directory itself) by relative
// path and type, with the SHA-256 of each file and the target of each link.
// Permission bits are deliberately not listed: staging narrows them.
//
// parseCodeResources is strict and raises CodeSignatureError on anything it
// does not expect: unknown keys or types, paths that are absolute, empty or
// contain "." or ".." components, duplicate paths, links whose target could
// leave the bundle, and oversized input.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/codesign/sha256_digest.h"

namespace zelkakiv::codesign {

inline constexpr std::size_t kMaxCodeResourcesSize = 64 * 1024 * 1024;
inline constexpr std::size_t kMaxBundleEntries = 500000;
inline constexpr std::size_t kMaxRelativePath = 4096;

// Where a bundle's signature lives, relative to the bundle.
inline constexpr std::string_view kContentsDirectory = "Contents";
inline constexpr std::string_view kSignatureDirectory = "_CodeSignature";
inline constexpr std::string_view kCodeResourcesFile = "CodeResources";
inline constexpr std::string_view kCodeSignatureFile = "CodeSignature";

enum class EntryType { directory, file, symlink };

struct ManifestEntry {
  std::string path;
  EntryType type = EntryType::file;
  Sha256 sha256{};         // file
  std::string linkTarget;  // symlink
  bool nested = false;     // directory: a signed bundle of its own
};

struct CodeResources {
  std::string identifier;
  std::vector<ManifestEntry> entries;
};

// Canonical form: entries sorted by path. Raises CodeSignatureError for a name
// that cannot be represented (not UTF-8).
std::string encodeCodeResources(CodeResources resources);

// Spare bytes after a manifest's text that let it be parsed where it lies.
inline constexpr std::size_t kCodeResourcesPadding = 64;

// The entries come back sorted by path. Given a string with at least
// kCodeResourcesPadding bytes of spare capacity, the text is parsed where it
// lies; otherwise it is copied first.
CodeResources parseCodeResources(std::string_view bytes);
CodeResources parseCodeResources(const std::string& bytes);

// A relative path made only of ordinary names.
bool isPlainRelativePath(std::string_view path) noexcept;

// True when the link at linkPath (relative to the bundle) with this target
// provably resolves inside the bundle: the target is relative, made of
// leading ".." components that do not climb above the bundle followed only by
// ordinary names. Since every link is held to this, following any chain of
// them from inside the bundle stays inside.
bool isContainedLinkTarget(std::string_view linkPath, std::string_view target) noexcept;

}  // namespace zelkakiv::codesign
