// The Linux implementation of StaticCode. A bundle is valid when its detached
// CMS signature over Contents/_CodeSignature/CodeResources verifies, the
// signer chains to this build's anchors, and the tree on disk is exactly the
// manifest: every listed entry present with its type, every file with its
// SHA-256, every link with its target, nothing unlisted. An executable is
// valid when its appended signature covers every byte before it.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/codesign/appended_signature.h"
#include "platform/codesign/bundle_tree.h"
#include "platform/codesign/cms_signature.h"
#include "platform/codesign/code_path.h"
#include "platform/codesign/code_resources.h"
#include "platform/codesign/code_signature_error.h"
#include "platform/codesign/elf_section.h"
#include "platform/codesign/file_range_bio.h"
#include "platform/codesign/info_plist.h"
#include "platform/codesign/parallel_hasher.h"
#include "platform/codesign/static_code.h"
#include "platform/posix/system_error.h"

namespace zelkakiv::codesign {

namespace {

// Bundles inside bundles inside bundles: real code nests two or three deep.
constexpr int kMaxNestedDepth = 8;
constexpr std::uint32_t kKnownFlags = kCheckAllArchitectures | kCheckNestedCode | kStrictValidate;

[[noreturn]] void refuse(const std::string& why) { throw CodeSignatureError(why); }

void judge(const SigningFacts& facts, const Requirement* requirement) {
  if (!facts.anchored) refuse("the signing certificate does not chain to a trust anchor of this build");
  if (requirement != nullptr && !requirement->isSatisfiedBy(facts)) refuse("code does not satisfy the requirement");
}

// Everything the signature itself proves is judged before anything of the
// signed content (an embedded Info.plist, a manifest of tens of megabytes) is
// parsed: a signer outside this build's anchors, or one that the requirement
// rules out whatever the identifier turns out to be, never gets its content
// read. The identifier, which only the content names, is judged afterwards.
void judgeSigner(const SigningFacts& facts, const Requirement* requirement) {
  if (!facts.anchored) refuse("the signing certificate does not chain to a trust anchor of this build");
  if (requirement != nullptr && !requirement->couldBeSatisfiedBySigner(facts)) {
    refuse("code does not satisfy the requirement");
  }
}

off_t regularFileSize(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throwErrno("cannot examine the executable");
  if (!S_ISREG(st.st_mode)) refuse("executable is not a regular file");
  return st.st_size;
}

std::string embeddedInfoPlist(int fd, off_t signedLength) {
  const auto section = readElfSection(fd, signedLength, ".info_plist", kMaxInfoPlistSize);
  return section ? *section : std::string();
}

struct ExecutableFacts {
  X509Ptr leaf;
  SigningFacts facts;
};

ExecutableFacts verifyExecutable(int fd, const Requirement* requirement) {
  const auto signature = readAppendedSignature(fd, regularFileSize(fd));
  if (!signature) refuse("code is not signed");
  FileRange range(fd, 0, signature->signedLength);
  BioPtr content = range.bio();
  VerifiedSignature verified = verifyDetached(signature->der, content.get());
  if (!range.complete()) refuse("executable changed or could not be read while it was verified");
  ExecutableFacts result;
  result.leaf = std::move(verified.leaf);
  result.facts.leaf = result.leaf.get();
  result.facts.anchored = verified.anchored;
  judgeSigner(result.facts, requirement);
  const std::string plist = embeddedInfoPlist(fd, signature->signedLength);
  if (!plist.empty()) result.facts.identifier = parseInfoPlist(plist).identifier;
  return result;
}

class ExecutableCode final : public StaticCode {
 public:
  explicit ExecutableCode(UniqueFd fd) : fd_(std::move(fd)) {}

  void checkValidity(std::uint32_t flags, const Requirement* requirement) const override {
    if ((flags & ~kKnownFlags) != 0) refuse("unknown validity flags");
    const ExecutableFacts verified = verifyExecutable(fd_.get(), requirement);
    judge(verified.facts, requirement);
  }

  SigningInformation signingInformation() const override {
    const auto signature = readAppendedSignature(fd_.get(), regularFileSize(fd_.get()));
    if (!signature) refuse("code is not signed");
    const X509Ptr leaf = signerOf(signature->der);
    SigningInformation info;
    info.teamIdentifier = subjectOrganizationalUnit(leaf.get());
    info.signer = subjectText(leaf.get());
    const std::string plist = embeddedInfoPlist(fd_.get(), signature->signedLength);
    if (!plist.empty()) {
      InfoPlist parsed = parseInfoPlist(plist);
      info.identifier = std::move(parsed.identifier);
      info.infoPlistXml = std::move(parsed.xml);
    }
    return info;
  }

 private:
  UniqueFd fd_;
};

struct BundleSignature {
  std::string manifest;
  std::string der;
};

BundleSignature readBundleSignature(int rootFd) {
  const std::string where = std::string(kContentsDirectory) + "/" + std::string(kSignatureDirectory);
  UniqueFd dir;
  try {
    dir = openBeneath(rootFd, where, O_RDONLY | O_DIRECTORY);
  } catch (const std::system_error&) {
    refuse("code is not signed");
  }
  // Nothing but the two signature files may hide in the one directory the
  // manifest does not cover.
  bool unexpected = false;
  walkBundle(dir.get(), [&](WalkedEntry& e) {
    if (e.type != EntryType::file || (e.path != kCodeResourcesFile && e.path != kCodeSignatureFile)) unexpected = true;
  });
  if (unexpected) refuse(where + " holds unexpected entries");
  BundleSignature signature;
  try {
    signature.manifest =
        readBundleFile(dir.get(), std::string(kCodeResourcesFile), kMaxCodeResourcesSize, kCodeResourcesPadding);
    signature.der = readBundleFile(dir.get(), std::string(kCodeSignatureFile), kMaxSignatureSize);
  } catch (const std::system_error&) {
    refuse("code signature is incomplete");
  }
  return signature;
}

std::string readInfoPlistFile(int rootFd) {
  UniqueFd contents = openBeneath(rootFd, std::string(kContentsDirectory), O_RDONLY | O_DIRECTORY);
  return readBundleFile(contents.get(), "Info.plist", kMaxInfoPlistSize);
}

bool listsFile(const CodeResources& manifest, const std::string& path) {
  for (const ManifestEntry& e : manifest.entries)
    if (e.path == path) return e.type == EntryType::file;
  return false;
}

// A main executable that carries a signature of its own must be validly signed
// too; one without is covered by the bundle's manifest alone.
void checkMainExecutable(int rootFd, const CodeResources& manifest) {
  const std::string plistPath = std::string(kContentsDirectory) + "/Info.plist";
  if (!listsFile(manifest, plistPath)) return;
  const InfoPlist info = parseInfoPlist(readInfoPlistFile(rootFd));
  if (info.executable.empty()) return;
  if (!isPlainRelativePath(info.executable) || info.executable.find('/') != std::string::npos) {
    refuse("Info.plist names an unsafe main executable");
  }
  const std::string path = std::string(kContentsDirectory) + "/MacOS/" + info.executable;
  if (!listsFile(manifest, path)) return;
  UniqueFd file = openBeneath(rootFd, path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!readAppendedSignature(file.get(), regularFileSize(file.get()))) return;
  try {
    judge(verifyExecutable(file.get(), nullptr).facts, nullptr);
  } catch (const CodeSignatureError& e) {
    refuse("main executable: " + std::string(e.what()));
  }
}

void verifyBundleAt(int rootFd, std::uint32_t flags, const Requirement* requirement, int depth) {
  if (depth > kMaxNestedDepth) refuse("nested code is nested too deeply");
  const BundleSignature signature = readBundleSignature(rootFd);
  BioPtr content(BIO_new_mem_buf(signature.manifest.data(), static_cast<int>(signature.manifest.size())));
  if (!content) refuse("out of memory");
  const VerifiedSignature verified = verifyDetached(signature.der, content.get());
  // Parsing a manifest of tens of megabytes costs time and memory: only a
  // signer that chains to this build's anchors and that the requirement does
  // not already rule out earns that.
  judgeSigner(SigningFacts{{}, verified.leaf.get(), verified.anchored}, requirement);
  const CodeResources manifest = parseCodeResources(signature.manifest);
  // Judge the identifier before spending a pass over the files.
  judge(SigningFacts{manifest.identifier, verified.leaf.get(), verified.anchored}, requirement);

  // The manifest's entries are sorted by path: each walked entry is found by
  // a binary search, with nothing allocated per entry.
  const auto find = [&](const std::string& path) -> const ManifestEntry* {
    const auto it = std::lower_bound(manifest.entries.begin(), manifest.entries.end(), path,
                                     [](const ManifestEntry& e, const std::string& p) { return e.path < p; });
    return it != manifest.entries.end() && it->path == path ? &*it : nullptr;
  };
  std::vector<bool> seen(manifest.entries.size(), false);
  std::vector<std::pair<std::size_t, std::size_t>> files;  // manifest entry, hasher slot
  const auto listedFiles =
      static_cast<std::size_t>(std::count_if(manifest.entries.begin(), manifest.entries.end(),
                                             [](const ManifestEntry& e) { return e.type == EntryType::file; }));
  files.reserve(listedFiles);
  {
    ParallelHasher hasher;
    hasher.reserve(listedFiles);
    walkBundle(
        rootFd,
        [&](WalkedEntry& e) {
          const ManifestEntry* listed = find(e.path);
          if (listed == nullptr) refuse("bundle holds an entry that its signature does not list: " + e.path);
          if (listed->type != e.type) refuse("bundle entry changed its type: " + e.path);
          const auto index = static_cast<std::size_t>(listed - manifest.entries.data());
          seen[index] = true;
          if (e.type == EntryType::symlink && e.linkTarget != listed->linkTarget)
            refuse("bundle link was retargeted: " + e.path);
          if (e.type == EntryType::file) files.emplace_back(index, submitFile(hasher, e));
        },
        FileOpening::byVisitor);
    for (std::size_t i = 0; i < seen.size(); ++i)
      if (!seen[i]) refuse("bundle lacks an entry that its signature lists: " + manifest.entries[i].path);
    const std::vector<Sha256> digests = hasher.finish();
    for (const auto& [entry, slot] : files) {
      if (digests[slot] != manifest.entries[entry].sha256) {
        refuse("bundle file was modified: " + manifest.entries[entry].path);
      }
    }
  }

  checkMainExecutable(rootFd, manifest);

  if ((flags & kCheckNestedCode) != 0) {
    for (const ManifestEntry& e : manifest.entries) {
      if (!e.nested) continue;
      try {
        UniqueFd nested = openBeneath(rootFd, e.path, O_RDONLY | O_DIRECTORY);
        verifyBundleAt(nested.get(), flags, nullptr, depth + 1);
      } catch (const std::exception& failure) {
        refuse("nested code " + e.path + ": " + failure.what());
      }
    }
  }
}

class BundleCode final : public StaticCode {
 public:
  explicit BundleCode(UniqueFd fd) : fd_(std::move(fd)) {}

  void checkValidity(std::uint32_t flags, const Requirement* requirement) const override {
    if ((flags & ~kKnownFlags) != 0) refuse("unknown validity flags");
    try {
      verifyBundleAt(fd_.get(), flags, requirement, 0);
    } catch (const std::system_error& e) {
      // Unreadable parts of a bundle are a fault of the bundle, like any other.
      refuse(e.what());
    }
  }

  SigningInformation signingInformation() const override {
    const BundleSignature signature = readBundleSignature(fd_.get());
    const X509Ptr leaf = signerOf(signature.der);
    SigningInformation info;
    info.bundle = true;
    info.identifier = parseCodeResources(signature.manifest).identifier;
    info.teamIdentifier = subjectOrganizationalUnit(leaf.get());
    info.signer = subjectText(leaf.get());
    try {
      info.infoPlistXml = parseInfoPlist(readInfoPlistFile(fd_.get())).xml;
    } catch (const std::exception&) {
      // A bundle without a readable Info.plist still has a signer to show.
    }
    return info;
  }

 private:
  UniqueFd fd_;
};

std::unique_ptr<StaticCode> fromOpened(OpenedCode code) {
  if (code.directory) return std::make_unique<BundleCode>(std::move(code.fd));
  return std::make_unique<ExecutableCode>(std::move(code.fd));
}

}  // namespace

std::unique_ptr<StaticCode> openStaticCode(const std::string& path) { return fromOpened(openCodePath(path, O_RDONLY)); }

std::unique_ptr<StaticCode> openStaticCodeAt(int dirFd, const std::string& name) {
  return fromOpened(openCodeAt(dirFd, name, O_RDONLY));
}

std::unique_ptr<StaticCode> staticCodeForExecutable(UniqueFd file) {
  return std::make_unique<ExecutableCode>(std::move(file));
}

}  // namespace zelkakiv::codesign
