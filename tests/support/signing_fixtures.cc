/*
 * Builds throwaway bundles on disk and signs them with the key and certificate files of the
 * development PKI. makeSampleBundle lays down an unsigned tree, with a helper bundle inside it if
 * asked, and signBundle then signs such a tree from the inside out. An identity becomes a file
 * stem in one place, from which both its key path and its certificate path follow. No state is
 * kept between calls: what one call leaves for the next lies in the file system.
 */
#include "tests/support/signing_fixtures.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "platform/codesign/build_identity.h"
#include "platform/codesign/code_signer.h"
#include "tests/support/sandbox_env.h"

namespace zelkakiv::test {

namespace fs = std::filesystem;

namespace {

const char* identityName(PkiIdentity identity) {
  switch (identity) {
    case PkiIdentity::maker:
      return "maker-app";
    case PkiIdentity::makerInstaller:
      return "maker-installer";
    case PkiIdentity::otherTeam:
      return "other-team";
    case PkiIdentity::noExtension:
      return "no-extension";
    case PkiIdentity::selfSigned:
      return "self-signed";
    case PkiIdentity::untrustedRoot:
      return "untrusted";
  }
  // Reached only by a value that is none of the enumerators, such as a cast integer.
  throw std::invalid_argument("unknown identity");
}

// The arguments go into the XML unescaped, so they must not hold characters such as & or <.
std::string infoPlist(const std::string& identifier, const std::string& executable, const std::string& marker) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n<dict>\n"
         "\t<key>CFBundleIdentifier</key>\n\t<string>" +
         identifier +
         "</string>\n"
         "\t<key>CFBundleExecutable</key>\n\t<string>" +
         executable +
         "</string>\n"
         "\t<key>CFBundlePackageType</key>\n\t<string>BNDL</string>\n"
         "\t<key>CFBundleShortVersionString</key>\n\t<string>1.0</string>\n"
         "\t<key>ZelKaBuildMarker</key>\n\t<string>" +
         marker +
         "</string>\n"
         "</dict>\n</plist>\n";
}

void makeBundleAt(const fs::path& root, const std::string& marker) {
  // The stem names the executable and ends the bundle identifier: "My App.bundle" gives "My-App"
  // for both.
  std::string stem = root.stem().string();
  std::replace(stem.begin(), stem.end(), ' ', '-');
  // A path that ends in a slash has no file name, hence no stem.
  if (stem.empty()) stem = "sample";
  fs::create_directories(root / "Contents/MacOS");
  fs::create_directories(root / "Contents/Resources/Base.lproj");
  writeFile((root / "Contents/Info.plist").string(), infoPlist("com.zelkaaudio.sample." + stem, stem, marker));
  // Something that looks like code, a few KiB, different for every marker.
  std::string code =
      "\x7f"
      "ELF sample code for " +
      marker + "\n";
  // With a one-letter marker this adds 1426 bytes; each further letter of the marker adds 256.
  for (int i = 0; i < 256; ++i) code += marker + ":" + std::to_string(i) + ";";
  writeFile((root / "Contents/MacOS" / stem).string(), code, 0755);
  writeFile((root / "Contents/Resources/marker.txt").string(), marker + "\n");
  writeFile((root / "Contents/Resources/Base.lproj/strings.txt").string(), "\"name\" = \"" + stem + "\";\n");
  // The target is resolved from the link's own directory, so it still points into the bundle after
  // the bundle is moved.
  fs::create_symlink("../Info.plist", root / "Contents/Resources/Info-link");
}

}  // namespace

std::string pkiDir() { return ZELKAKIV_DEV_PKI_DIR; }
std::string keyPath(PkiIdentity identity) { return pkiDir() + "/" + identityName(identity) + ".key"; }
std::string certificatePath(PkiIdentity identity) { return pkiDir() + "/" + identityName(identity) + ".pem"; }
std::string teamIdentifier() { return std::string(BuildIdentity::teamIdentifier()); }
std::string codesignTool() { return std::string(ZELKAKIV_BINARY_DIR) + "/bin/zelkakiv-codesign"; }

void makeSampleBundle(const std::string& path, const std::string& marker, bool nested) {
  // symlink_status does not follow links, so a dangling link at path counts as existing too.
  if (fs::exists(fs::symlink_status(path))) throw std::runtime_error("sample bundle path exists: " + path);
  makeBundleAt(path, marker);
  if (nested) makeBundleAt(fs::path(path) / "Contents/PlugIns/Helper.bundle", marker + "-nested");
}

void signBundle(const std::string& path, PkiIdentity identity) {
  const auto signer = codesign::SigningIdentity::load(keyPath(identity), certificatePath(identity));
  std::vector<fs::path> nested;
  if (fs::is_directory(fs::symlink_status(path))) {
    for (const auto& entry : fs::recursive_directory_iterator(path)) {
      // is_directory() follows links, so links are ruled out separately. Paths are collected first
      // and signed later, which keeps signing from changing the tree during the walk.
      if (entry.is_directory() && !entry.is_symlink() && fs::is_regular_file(entry.path() / "Contents/Info.plist")) {
        nested.push_back(entry.path());
      }
    }
  }
  // More path components means deeper. Bundles of equal depth cannot contain one another, so their
  // order does not matter.
  std::sort(nested.begin(), nested.end(), [](const fs::path& a, const fs::path& b) {
    return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
  });
  for (const fs::path& inner : nested) codesign::signCode(inner.string(), signer);
  // The walk does not yield path itself, so it is signed once, after everything inside it.
  codesign::signCode(path, signer);
}

std::string makeTempDir(const std::string& stem) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + stem + ".XXXXXX";
  // mkdtemp replaces the six X's in place, so pattern holds the real directory name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
  return pattern;
}

}  // namespace zelkakiv::test
