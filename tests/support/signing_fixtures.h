// Signed test fixtures for every area: the identities of the development PKI
// generated into the build tree, small realistic bundles, and signing with the
// real code-signing layer. Works inside the root sandbox (the build tree is
// visible there at its host path). Failures throw std::runtime_error (or the
// signing layer's own errors).
#pragma once

#include <string>

namespace zelkakiv::test {

enum class PkiIdentity {
  maker,           // Developer ID Application of the maker's team: what verifyBundle accepts
  makerInstaller,  // Developer ID Installer of the maker's team
  otherTeam,       // Developer ID Application of another team
  noExtension,     // the maker's team, without the Developer ID Application marker
  selfSigned,      // claims to be the maker, chains to nothing
  untrustedRoot,   // Developer ID Application of the maker's team under a root this build does not trust
};

// The directory of the development PKI, and an identity's files in it.
std::string pkiDir();
std::string keyPath(PkiIdentity identity);
std::string certificatePath(PkiIdentity identity);

// The team identifier this build was made with.
std::string teamIdentifier();

// build/bin/zelkakiv-codesign
std::string codesignTool();

// Writes a small bundle at path (which must not exist): Contents/Info.plist
// (CFBundleIdentifier "com.zelkaaudio.sample.<stem>"), Contents/MacOS/<stem>,
// Contents/Resources/{marker.txt,Base.lproj/strings.txt}, a relative link
// Contents/Resources/Info-link -> ../Info.plist, and with nested = true a
// nested bundle Contents/PlugIns/Helper.bundle of the same shape. The file
// contents depend on marker, so two bundles made with different markers differ.
void makeSampleBundle(const std::string& path, const std::string& marker, bool nested = false);

// Signs the bundle or executable at path with identity. Nested bundles
// (directories below path with a Contents/Info.plist) are signed first,
// deepest first, with the same identity.
void signBundle(const std::string& path, PkiIdentity identity = PkiIdentity::maker);

// A fresh directory under /tmp (or $TMPDIR) that the caller removes.
std::string makeTempDir(const std::string& stem);

}  // namespace zelkakiv::test
