// Bundle signatures through the code-signing layer and through the helper's
// verifyBundle: who may sign, what tampering is caught, and what hostile
// bundles and manifests are refused without following anything out of the bundle.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "helper/security/signature_verification.h"
#include "platform/codesign/cms_signature.h"
#include "platform/codesign/code_signature_error.h"
#include "platform/codesign/code_signer.h"
#include "platform/codesign/static_code.h"
#include "platform/posix/path_text.h"
#include "platform/posix/unique_fd.h"
#include "shared/helper_failure.h"
#include "tests/support/sandbox_env.h"
#include "tests/support/signing_fixtures.h"

namespace zelkakiv {
namespace {

namespace fs = std::filesystem;
using test::PkiIdentity;

// Builds sample bundles in a temporary directory, signs them, alters the files, the manifest or
// the signer, and compares two judgements of the result. refusal returns the text thrown by the
// code-signing layer, which names the check that fired, and verdict returns what verifyBundle
// says, which is one fixed text for a rejection. Tests therefore match the first by fragment and
// the second by equality. Loops over cases delete and rebuild the bundle each time round, so no
// change leaks into the next case.
constexpr const char* kRejection = "bundle signature is invalid or is not from Zel Ka Audio";
constexpr std::uint32_t kFlags =
    codesign::kCheckAllArchitectures | codesign::kCheckNestedCode | codesign::kStrictValidate;

// Why the layer refuses the bundle ("" when it is valid).
std::string refusal(const std::string& path) {
  try {
    // The null requirement leaves out the question of who the signer has to be, so the text
    // reports the layer's own checks. A test that wants the requirement's refusal calls
    // checkValidity itself with a parsed one.
    codesign::openStaticCode(path)->checkValidity(kFlags, nullptr);
    return {};
  } catch (const std::exception& e) {
    // Catching std::exception rather than CodeSignatureError turns failures of another type into
    // text as well, which the caller then compares with the fragment it expects.
    return e.what();
  }
}

// verifyBundle's verdict: "" when accepted, else the rejection text.
std::string verdict(const std::string& path) {
  try {
    // verifyBundle takes a name relative to an open directory, so <dir>/Sample.vst3 becomes a
    // descriptor for <dir> plus the name Sample.vst3. The last component is passed on unresolved,
    // which is what lets a test hand over a symbolic link as the bundle. The descriptor stays
    // owned here and is closed whether or not verifyBundle throws.
    const UniqueFd directory(::open(parentPath(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    OperationSecurity::verifyBundle(lastPathComponent(path), directory.get());
    return {};
  } catch (const HelperFailure& failure) {
    // Just HelperFailure is caught, and its kind has to be rejected. An exception of another type
    // escapes and fails the test instead of passing for a refusal.
    EXPECT_EQ(failure.kind(), HelperFailure::Kind::rejected);
    return failure.what();
  }
}

// Accepted when `reason` is empty; otherwise the layer's refusal names `reason`
// and verifyBundle gives the one rejection text.
void expectJudged(const std::string& path, const std::string& reason) {
  const std::string why = refusal(path);
  if (reason.empty()) {
    EXPECT_EQ(why, "");
    EXPECT_EQ(verdict(path), "");
  } else {
    // An unexpectedly valid bundle gives an empty text, in which a non-empty fragment is never
    // found, so this fails for a wrong acceptance as well as for a wrong reason.
    EXPECT_NE(why.find(reason), std::string::npos) << why;
    EXPECT_EQ(verdict(path), kRejection);
  }
}

// Rewrites the whole file with the old bytes first. Adding a space to Info.plist or to the JSON
// manifest leaves its meaning alone, so a refusal there has to come from the bytes and not from
// the parsed content.
void appendTo(const std::string& path, const std::string& text) { test::writeFile(path, test::readFile(path) + text); }

// Gives each test its own directory and a bundle path inside it. SetUp merely names the bundle; a
// test creates it through makeSigned or makeSampleBundle, and has to do so before it uses at() to
// change files.
class BundleSignature : public ::testing::Test {
 public:
  void SetUp() override {
    dir_ = test::makeTempDir("zk-bundle-sig");
    bundle_ = dir_ + "/Sample.vst3";
  }
  // Removing the parent also takes away what tests put beside the bundle, such as Link.vst3 or the
  // moved signature directory.
  void TearDown() override { test::removeAll(dir_); }

  // Writes the sample first and signs it afterwards, so the signature covers the finished files.
  // It does not clear an earlier bundle: callers that loop remove bundle_ before they call it.
  std::string makeSigned(bool nested = false, PkiIdentity identity = PkiIdentity::maker) {
    test::makeSampleBundle(bundle_, "build-1", nested);
    test::signBundle(bundle_, identity);
    return bundle_;
  }
  std::string at(const std::string& relative) const { return bundle_ + "/" + relative; }

  // Public because the case lambdas reach these members through a BundleSignature reference.
  // TEST_F bodies belong to a derived class, and C++ does not allow protected access through a
  // reference to the base.
  std::string dir_;
  std::string bundle_;
};

TEST(BundleRequirement, IsTheMakersDeveloperIdRequirement) {
  const std::string text = OperationSecurity::bundleRequirement();
  // The fixed text has 118 characters up to and including the opening quote, and the closing quote
  // is one more, so 129 leaves exactly 10 for the team identifier. The comparison below takes the
  // identifier from the test support and could not notice an empty or shortened one.
  EXPECT_EQ(text.size(), 129u);
  EXPECT_EQ(text,
            "anchor apple generic and certificate leaf[field.1.2.840.113635.100.6.1.13] exists and "
            "certificate leaf[subject.OU] = \"" +
                test::teamIdentifier() + "\"");
}

TEST_F(BundleSignature, OnlyTheMakersDeveloperIdApplicationIdentityIsAccepted) {
  struct Case {
    const char* name;
    std::optional<PkiIdentity> identity;  // nullopt: unsigned
    bool accepted;
  };
  const Case cases[] = {
      {"maker", PkiIdentity::maker, true},
      {"unsigned", std::nullopt, false},
      {"self-signed", PkiIdentity::selfSigned, false},
      {"other team", PkiIdentity::otherTeam, false},
      {"no Developer ID Application extension", PkiIdentity::noExtension, false},
      {"installer identity of the maker", PkiIdentity::makerInstaller, false},
      {"untrusted root", PkiIdentity::untrustedRoot, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::removeAll(bundle_);
    test::makeSampleBundle(bundle_, c.name);
    // The unsigned case skips this step and is judged as makeSampleBundle left it.
    if (c.identity) test::signBundle(bundle_, *c.identity);
    // The maker row shows that the sample itself is acceptable, so the other rows are refused for
    // their identity or lack of one. The expected text is the same for each refusal, so a caller
    // of verifyBundle cannot tell them apart.
    EXPECT_EQ(verdict(bundle_), c.accepted ? "" : kRejection);
  }
}

TEST_F(BundleSignature, TamperingAfterSigningIsRefused) {
  struct Case {
    const char* name;
    std::function<void(BundleSignature&)> tamper;
    // The fragment ties a case to the check it is meant to reach. With the verdict alone, a bundle
    // refused for some unrelated reason would pass as well.
    const char* reason;  // part of the layer's diagnosis; "" = still valid
  };
  const Case cases[] = {
      {"file changed", [](auto& t) { appendTo(t.at("Contents/Resources/marker.txt"), "x"); }, "modified"},
      {"executable changed", [](auto& t) { appendTo(t.at("Contents/MacOS/Sample"), "x"); }, "modified"},
      {"Info.plist changed", [](auto& t) { appendTo(t.at("Contents/Info.plist"), " "); }, "modified"},
      {"file added", [](auto& t) { test::writeFile(t.at("Contents/Resources/extra.txt"), "x"); }, "does not list"},
      {"directory added", [](auto& t) { fs::create_directory(t.at("Contents/Extra")); }, "does not list"},
      {"file added beside the signature", [](auto& t) { test::writeFile(t.at("Contents/_CodeSignature/extra"), "x"); },
       "unexpected entries"},
      {"file removed", [](auto& t) { fs::remove(t.at("Contents/Resources/marker.txt")); }, "lacks an entry"},
      {"directory removed", [](auto& t) { fs::remove_all(t.at("Contents/Resources/Base.lproj")); }, "lacks an entry"},
      {"link retargeted",
       [](auto& t) {
         // From Contents/Resources the new target resolves to Contents/MacOS/Sample, which exists
         // inside the bundle. The refusal therefore has to come from the changed target, not from
         // a dangling or escaping link.
         fs::remove(t.at("Contents/Resources/Info-link"));
         fs::create_symlink("../MacOS/Sample", t.at("Contents/Resources/Info-link"));
       },
       "retargeted"},
      {"link replaced by its target's contents",
       [](auto& t) {
         // Reading the path gives the same bytes as before, so comparing contents alone would miss
         // the swap of a link for a regular file.
         fs::remove(t.at("Contents/Resources/Info-link"));
         fs::copy_file(t.at("Contents/Info.plist"), t.at("Contents/Resources/Info-link"));
       },
       "changed its type"},
      {"file replaced by a link to an identical copy",
       [](auto& t) {
         // The copy has to be made before the original goes. It is also an unlisted file in its
         // own right, so the expected text pins down that the changed type is what gets reported.
         fs::copy_file(t.at("Contents/Resources/marker.txt"), t.at("Contents/marker-copy"));
         fs::remove(t.at("Contents/Resources/marker.txt"));
         fs::create_symlink("../marker-copy", t.at("Contents/Resources/marker.txt"));
       },
       "changed its type"},
      {"signature removed", [](auto& t) { fs::remove(t.at("Contents/_CodeSignature/CodeSignature")); }, "incomplete"},
      {"manifest removed", [](auto& t) { fs::remove(t.at("Contents/_CodeSignature/CodeResources")); }, "incomplete"},
      {"manifest edited", [](auto& t) { appendTo(t.at("Contents/_CodeSignature/CodeResources"), " "); },
       "does not match"},
      {"signature truncated",
       [](auto& t) {
         // Half of the DER leaves an outer length that promises more bytes than the file holds, so
         // decoding fails before there is a signature to check.
         const std::string der = test::readFile(t.at("Contents/_CodeSignature/CodeSignature"));
         test::writeFile(t.at("Contents/_CodeSignature/CodeSignature"), der.substr(0, der.size() / 2));
       },
       "malformed"},
      {"signature byte flipped",
       [](auto& t) {
         // Flips the lowest bit of the byte 20 places from the end. The length stays the same,
         // unlike in the truncated case, so a size check cannot catch it.
         std::string der = test::readFile(t.at("Contents/_CodeSignature/CodeSignature"));
         der[der.size() - 20] = static_cast<char>(der[der.size() - 20] ^ 0x01);
         test::writeFile(t.at("Contents/_CodeSignature/CodeSignature"), der);
       },
       "signature"},
      {"signature empty", [](auto& t) { test::writeFile(t.at("Contents/_CodeSignature/CodeSignature"), ""); }, "empty"},
      {"signature oversized",
       [](auto& t) {
         // One byte past the limit, the smallest size that has to be refused.
         test::writeFile(t.at("Contents/_CodeSignature/CodeSignature"),
                         std::string(codesign::kMaxSignatureSize + 1, '\x30'));
       },
       "too large"},
      {"signature directory replaced by a link",
       [](auto& t) {
         // The moved directory keeps its genuine files and stays reachable through the link. Code
         // that followed the link would find a matching signature, so the refusal shows that it is
         // not followed.
         fs::rename(t.at("Contents/_CodeSignature"), t.dir_ + "/elsewhere");
         fs::create_symlink(t.dir_ + "/elsewhere", t.at("Contents/_CodeSignature"));
       },
       "not signed"},
      {"FIFO added", [](auto& t) { ASSERT_EQ(::mkfifo(t.at("Contents/Resources/pipe").c_str(), 0644), 0); },
       "special file"},
      {"link leaving the bundle added",
       [](auto& t) { fs::create_symlink("../../../outside", t.at("Contents/Resources/escape")); }, "leaves it"},
      {"absolute link added", [](auto& t) { fs::create_symlink("/etc/passwd", t.at("Contents/escape")); }, "leaves it"},
      {"link climbing out through another link",
       [](auto& t) {
         // Folded as text, ../here/.. seen from Contents ends at the bundle root and looks
         // harmless. Followed on disk, .. reaches the root, here leads back to the root, and the
         // last .. lands in the bundle's parent. Catching it takes resolving the intermediate
         // link.
         fs::create_symlink(".", t.at("here"));
         fs::create_symlink("../here/..", t.at("Contents/escape"));
       },
       "leaves it"},
      // Permission bits are not signed: staging narrows them.
      {"permissions narrowed", [](auto& t) { fs::permissions(t.at("Contents/MacOS/Sample"), fs::perms::owner_all); },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One case moves the signature directory here, outside the bundle, where removing bundle_ does
    // not reach it.
    test::removeAll(dir_ + "/elsewhere");
    test::removeAll(bundle_);
    makeSigned();
    c.tamper(*this);
    expectJudged(bundle_, c.reason);
  }
}

// Small files are hashed on the walking thread, large ones on worker threads:
// a change in either kind is caught, wherever in the file it is.
TEST_F(BundleSignature, FilesOfEverySizeAreCheckedWholly) {
  // 65536 and 65537 bytes lie on either side of a 64 KiB boundary. At 0 and 1 bytes the start and
  // the end coincide, so both passes make the same change.
  const std::vector<std::size_t> sizes = {0, 1, 64 * 1024, 64 * 1024 + 1, 2 * 1024 * 1024};
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    for (const bool atEnd : {false, true}) {
      SCOPED_TRACE(std::to_string(sizes[i]) + (atEnd ? " at the end" : " at the start"));
      test::removeAll(bundle_);
      test::makeSampleBundle(bundle_, "sizes");
      // Every bundle holds all five files and just data i is altered, so the change has to be
      // found among unchanged files of the other sizes. Five sizes and two positions make ten
      // bundles.
      for (std::size_t j = 0; j < sizes.size(); ++j) {
        test::writeFile(at("Contents/Resources/data" + std::to_string(j)), std::string(sizes[j], 'd'));
      }
      test::signBundle(bundle_);
      // Establishes that the bundle is valid before the edit, so the refusal below can be put down
      // to the one changed byte.
      expectJudged(bundle_, "");
      const std::string file = at("Contents/Resources/data" + std::to_string(i));
      std::string content = test::readFile(file);
      // An empty file has no byte to overwrite, so it grows to one. The others keep their length
      // and differ in a single byte, for example index 65536 of the 65537-byte file, which a
      // comparison of sizes would not notice.
      if (content.empty()) {
        content = "x";
      } else {
        content[atEnd ? content.size() - 1 : 0] = 'x';
      }
      test::writeFile(file, content);
      expectJudged(bundle_, "modified");
    }
  }
}

TEST_F(BundleSignature, TheBundlePathItselfIsNeverFollowed) {
  makeSigned();
  const std::string link = dir_ + "/Link.vst3";
  fs::create_symlink(bundle_, link);
  // The target is accepted under its own name, so the refusal of the link that follows is due to
  // the link and not to the bundle behind it.
  EXPECT_EQ(verdict(bundle_), "");
  EXPECT_EQ(verdict(link), kRejection);
  EXPECT_EQ(verdict(dir_ + "/Missing.vst3"), kRejection);
}

TEST_F(BundleSignature, NestedBundlesMustBeValidlySignedToo) {
  struct Case {
    const char* name;
    std::function<void(BundleSignature&)> prepare;  // runs on the unsigned bundle; signs what it needs
    const char* reason;
  };
  // Signs the outer bundle alone and leaves the nested one as the case prepared it.
  // test::signBundle would not do here: the first case passes after that single call, so it takes
  // care of the nested bundle too.
  const auto signOuterOnly = [](BundleSignature& t, PkiIdentity identity) {
    const auto signer = codesign::SigningIdentity::load(test::keyPath(identity), test::certificatePath(identity));
    codesign::signCode(t.bundle_, signer);
  };
  const Case cases[] = {
      {"all signed by the maker", [](auto& t) { test::signBundle(t.bundle_); }, ""},
      {"nested changed after it was signed",
       [&](auto& t) {
         // The order matters: the nested bundle is signed, then changed, and the outer signature
         // is made last over the changed state. What remains wrong is the nested bundle's own
         // signature, and the expected text names its path.
         test::signBundle(t.at("Contents/PlugIns/Helper.bundle"));
         appendTo(t.at("Contents/PlugIns/Helper.bundle/Contents/Resources/marker.txt"), "x");
         signOuterOnly(t, PkiIdentity::maker);
       },
       "nested code Contents/PlugIns/Helper.bundle: bundle file was modified"},
      {"nested signed by a root this build does not trust",
       [&](auto& t) {
         // The nested bundle is unaltered after signing; the root its signer chains to is what has
         // to be refused, even under an outer signature by the maker.
         test::signBundle(t.at("Contents/PlugIns/Helper.bundle"), PkiIdentity::untrustedRoot);
         signOuterOnly(t, PkiIdentity::maker);
       },
       "trust anchor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::removeAll(bundle_);
    test::makeSampleBundle(bundle_, "nested", true);
    c.prepare(*this);
    expectJudged(bundle_, c.reason);
  }
}

// A manifest that the maker's key did sign but that names hostile paths is
// still refused: the signer's tooling is not trusted to have been sane.
TEST_F(BundleSignature, HostileManifestsAreRefusedEvenWhenSigned) {
  using nlohmann::json;
  struct Case {
    const char* name;
    std::function<void(json&)> edit;
    const char* reason;
  };
  const Case cases[] = {
      {"entry with ..",
       [](json& m) {
         // Contents/.. is the bundle root and the second .. its parent, so x would lie beside the
         // bundle.
         m["entries"].push_back({{"path", "Contents/../../x"}, {"type", "directory"}});
       },
       "unsafe path"},
      {"absolute entry",
       [](json& m) {
         m["entries"].push_back({{"path", "/etc"}, {"type", "directory"}});
       },
       "unsafe path"},
      {"empty component",
       [](json& m) {
         // POSIX reads a doubled slash as one, so this would be a second spelling of Contents/x
         // and could slip past a comparison of path strings.
         m["entries"].push_back({{"path", "Contents//x"}, {"type", "directory"}});
       },
       "unsafe path"},
      {"duplicate entry", [](json& m) { m["entries"].push_back(m["entries"][0]); }, "twice"},
      {"escaping link entry",
       [](json& m) {
         // The target is resolved from Contents, where the link lies: the first .. reaches the
         // bundle root and the second leaves it.
         m["entries"].push_back({{"path", "Contents/x"}, {"type", "symlink"}, {"target", "../../y"}});
       },
       "leaves the bundle"},
      {"unknown type", [](json& m) { m["entries"][0]["type"] = "fifo"; }, "unknown type"},
      {"extra field", [](json& m) { m["entries"][0]["mode"] = 420; }, "unexpected fields"},
      {"listing the signature itself",
       [](json& m) {
         m["entries"].push_back({{"path", "Contents/_CodeSignature"}, {"type", "directory"}});
       },
       "signature directory"},
      {"malformed digest",
       [](json& m) {
         // Two hex digits make one byte, while a SHA-256 digest needs 64 digits. Directory and
         // link entries are passed over, and every file entry is changed, so the case does not
         // depend on the order of entries.
         for (json& e : m["entries"])
           if (e["type"] == "file") e["sha256"] = "00";
       },
       "digest"},
      {"not an object", [](json& m) { m = json::array(); }, "shape"},
  };
  const auto signer =
      codesign::SigningIdentity::load(test::keyPath(PkiIdentity::maker), test::certificatePath(PkiIdentity::maker));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::removeAll(bundle_);
    makeSigned();
    // Starts from the genuine manifest, so the edit is the one thing wrong with its content. dump
    // may lay the JSON out differently from the original, which is why the signature has to be
    // made anew.
    json manifest = json::parse(test::readFile(at("Contents/_CodeSignature/CodeResources")));
    c.edit(manifest);
    const std::string bytes = manifest.dump();
    // BIO_new_mem_buf does not copy, so bytes has to outlive content. The same bytes are signed
    // and written to the file; if they differed, the mismatch would be reported instead of the
    // manifest's fault.
    codesign::BioPtr content(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    test::writeFile(at("Contents/_CodeSignature/CodeResources"), bytes);
    test::writeFile(at("Contents/_CodeSignature/CodeSignature"), codesign::signDetached(signer, content.get()));
    const std::string why = refusal(bundle_);
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    EXPECT_EQ(verdict(bundle_), kRejection);
  }
}

// The digest is this system's choice, not the signer's: a signature over the
// genuine manifest by the maker's own key is still refused when it was made
// with another digest, so no signer can fall back to a weak or collidable one.
TEST_F(BundleSignature, OnlySha256SignaturesAreAccepted) {
  struct Case {
    const char* name;
    const EVP_MD* digest;
    bool accepted;
  };
  // The SHA-256 row goes through the same hand-built steps and is accepted, which shows that the
  // other rows fail for their digest and not for the way the signature was assembled.
  const Case cases[] = {
      {"SHA-256", EVP_sha256(), true},
      {"SHA-1", EVP_sha1(), false},
      {"SHA-224", EVP_sha224(), false},
      {"SHA-512", EVP_sha512(), false},
  };
  const auto signer =
      codesign::SigningIdentity::load(test::keyPath(PkiIdentity::maker), test::certificatePath(PkiIdentity::maker));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::removeAll(bundle_);
    makeSigned();
    const std::string manifest = test::readFile(at("Contents/_CodeSignature/CodeResources"));
    codesign::BioPtr content(BIO_new_mem_buf(manifest.data(), static_cast<int>(manifest.size())));
    // CMS_DETACHED keeps the manifest out of the signature. CMS_BINARY stops OpenSSL from
    // converting line endings, so the digest covers the exact bytes of the file.
    constexpr unsigned kCmsFlags = CMS_DETACHED | CMS_BINARY | CMS_NOSMIMECAP;
    // CMS_PARTIAL leaves the structure open so that a signer with a chosen digest can be added.
    // CMS_final then reads the content and signs, so it has to come after CMS_add1_signer.
    codesign::CmsPtr cms(CMS_sign(nullptr, nullptr, nullptr, nullptr, kCmsFlags | CMS_PARTIAL));
    ASSERT_TRUE(cms);
    ASSERT_NE(CMS_add1_signer(cms.get(), signer.certificate(), signer.key(), c.digest, kCmsFlags), nullptr);
    ASSERT_EQ(CMS_final(cms.get(), content.get(), nullptr, kCmsFlags), 1);
    // With a null pointer i2d_CMS_ContentInfo allocates the buffer itself and the caller has to
    // release it with OPENSSL_free. The string passed to writeFile is a copy, so freeing after
    // that call is fine.
    unsigned char* der = nullptr;
    const int length = i2d_CMS_ContentInfo(cms.get(), &der);
    ASSERT_GT(length, 0);
    test::writeFile(at("Contents/_CodeSignature/CodeSignature"),
                    std::string(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length)));
    OPENSSL_free(der);
    const std::string why = refusal(bundle_);
    if (c.accepted) {
      EXPECT_EQ(why, "");
      EXPECT_EQ(verdict(bundle_), "");
    } else {
      EXPECT_NE(why.find("digest"), std::string::npos) << why;
      EXPECT_EQ(verdict(bundle_), kRejection);
    }
  }
}

// Parsing a manifest costs memory in proportion to its size (up to tens of
// megabytes of JSON), so only a signer that chains to this build's anchors
// gets its manifest read at all; anyone else is turned away first.
TEST_F(BundleSignature, UntrustedSignersNeverHaveTheirManifestParsed) {
  for (const PkiIdentity identity : {PkiIdentity::selfSigned, PkiIdentity::untrustedRoot}) {
    SCOPED_TRACE(static_cast<int>(identity));
    test::removeAll(bundle_);
    makeSigned();
    const std::string bytes = std::string(4096, '[');  // not a manifest, and deep enough to hurt a parser
    const auto signer = codesign::SigningIdentity::load(test::keyPath(identity), test::certificatePath(identity));
    codesign::BioPtr content(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    test::writeFile(at("Contents/_CodeSignature/CodeResources"), bytes);
    test::writeFile(at("Contents/_CodeSignature/CodeSignature"), codesign::signDetached(signer, content.get()));
    const std::string why = refusal(bundle_);
    // The signature does match these bytes, so the signer's chain is the first thing left to
    // object to. Had the manifest been parsed first, the text would be about the manifest instead.
    EXPECT_NE(why.find("trust anchor"), std::string::npos) << why;
    EXPECT_EQ(verdict(bundle_), kRejection);
  }
}

// An anchored signer whose certificate alone rules out the bundle requirement
// (another team, or no Developer ID marker) is refused on that certificate: its
// manifest, which may be tens of megabytes, is never parsed.
TEST_F(BundleSignature, SignersTheRequirementRulesOutNeverHaveTheirManifestParsed) {
  const codesign::Requirement requirement = codesign::Requirement::parse(OperationSecurity::bundleRequirement());
  for (const PkiIdentity identity : {PkiIdentity::otherTeam, PkiIdentity::noExtension}) {
    SCOPED_TRACE(static_cast<int>(identity));
    test::removeAll(bundle_);
    makeSigned();
    const std::string bytes = std::string(4096, '[');  // not a manifest at all
    const auto signer = codesign::SigningIdentity::load(test::keyPath(identity), test::certificatePath(identity));
    codesign::BioPtr content(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    test::writeFile(at("Contents/_CodeSignature/CodeResources"), bytes);
    test::writeFile(at("Contents/_CodeSignature/CodeSignature"), codesign::signDetached(signer, content.get()));
    std::string why;
    try {
      // Called directly because refusal passes no requirement. If nothing is thrown, why stays
      // empty and the first expectation below fails.
      codesign::openStaticCode(bundle_)->checkValidity(kFlags, &requirement);
    } catch (const std::exception& e) {
      why = e.what();
    }
    EXPECT_NE(why.find("requirement"), std::string::npos) << why;
    // A manifest that fails to parse is reported with CodeResources in the text, as the next test
    // expects, so its absence shows that parsing was not reached.
    EXPECT_EQ(why.find("CodeResources"), std::string::npos) << why;
    EXPECT_EQ(verdict(bundle_), kRejection);
  }
}

// The manifest is read into entries as it is parsed, never into a document
// tree, and anything deeper than its fixed shape is refused on the spot.
TEST_F(BundleSignature, AManifestDeeperThanItsShapeIsRefused) {
  const auto signer =
      codesign::SigningIdentity::load(test::keyPath(PkiIdentity::maker), test::certificatePath(PkiIdentity::maker));
  makeSigned();
  // The brackets balance, so this is well-formed JSON signed by the maker; its 100000 levels of
  // arrays, where an entry object belongs, are what is wrong with it. A parser that recursed once
  // per level could exhaust the stack.
  const std::string bytes =
      "{\"format\":1,\"identifier\":\"x\",\"entries\":[" + std::string(100000, '[') + std::string(100000, ']') + "]}";
  codesign::BioPtr content(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  test::writeFile(at("Contents/_CodeSignature/CodeResources"), bytes);
  test::writeFile(at("Contents/_CodeSignature/CodeSignature"), codesign::signDetached(signer, content.get()));
  const std::string why = refusal(bundle_);
  EXPECT_NE(why.find("CodeResources"), std::string::npos) << why;
  EXPECT_EQ(verdict(bundle_), kRejection);
}

TEST_F(BundleSignature, SigningRefusesBundlesItCouldNotVerify) {
  test::makeSampleBundle(bundle_, "hostile");
  ASSERT_EQ(::mkfifo(at("Contents/pipe").c_str(), 0644), 0);
  EXPECT_THROW(test::signBundle(bundle_), codesign::CodeSignatureError);
  // The pipe has to go first, or the second refusal could still be caused by it and would say
  // nothing about the absolute link.
  fs::remove(at("Contents/pipe"));
  fs::create_symlink("/etc/passwd", at("Contents/escape"));
  EXPECT_THROW(test::signBundle(bundle_), codesign::CodeSignatureError);
}

}  // namespace
}  // namespace zelkakiv
