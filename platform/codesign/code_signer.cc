/*
 * Signs whatever openCodePath finds at a path, taking the bundle route for a directory and the
 * executable route otherwise. The bundle route walks the tree, hashes its files, encodes a
 * manifest, signs the manifest bytes and stores manifest and signature under
 * Contents/_CodeSignature. The executable route signs the file's own bytes up to any earlier
 * appended signature and writes the new one from that point. On both routes signing finishes
 * before the first change on disk, so a failure up to then leaves an earlier signature as it was.
 */
#include "platform/codesign/code_signer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_set>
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
#include "platform/posix/interrupt_retry.h"
#include "platform/posix/system_error.h"

namespace zelkakiv::codesign {

namespace {

void writeAll(int fd, std::string_view bytes, off_t offset, const std::string& what) {
  while (!bytes.empty()) {
    // pwrite may store fewer bytes than asked, so the loop moves both the view and the offset on
    // by what was written. With 100 bytes at offset 4096 and 60 written, the next round writes 40
    // at 4156.
    const ssize_t n = retryOnInterrupt([&] { return ::pwrite(fd, bytes.data(), bytes.size(), offset); });
    if (n < 0) throwErrno("cannot write " + what);
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += n;
  }
}

// Replaces dirFd/name with bytes in one rename, so a reader sees the old or the new file.
void replaceFileAt(int dirFd, const std::string& name, std::string_view bytes) {
  // The temporary file sits in the same directory as its target, because a rename is atomic only
  // within one file system.
  const std::string temporary = "." + name + ".new";
  ::unlinkat(dirFd, temporary.c_str(), 0);
  UniqueFd fd(::openat(dirFd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) throwErrno("cannot create " + name);
  writeAll(fd.get(), bytes, 0, name);
  // The data is flushed before the rename, so that after a crash the final name does not refer to
  // contents that never reached the disk.
  if (::fsync(fd.get()) != 0) throwErrno("cannot write " + name);
  if (::renameat(dirFd, temporary.c_str(), dirFd, name.c_str()) != 0) {
    // The cleanup below may overwrite errno, so the rename's own error is kept for the message.
    const int err = errno;
    ::unlinkat(dirFd, temporary.c_str(), 0);
    throwSystemError(err, "cannot store " + name);
  }
}

void signBundle(int rootFd, const SigningIdentity& identity, const std::string& identifier) {
  UniqueFd contents(
      ::openat(rootFd, std::string(kContentsDirectory).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!contents) throw CodeSignatureError("not a bundle: it has no Contents directory");

  CodeResources resources;
  // Entries are remembered by index, not by pointer, since the vector may move its elements as the
  // walk adds more.
  std::vector<std::pair<std::size_t, std::size_t>> files;  // entry, hasher slot
  {
    ParallelHasher hasher;
    walkBundle(
        rootFd,
        [&](WalkedEntry& e) {
          ManifestEntry entry;
          entry.path = e.path;
          entry.type = e.type;
          entry.linkTarget = e.linkTarget;
          // The size is read before the push below, so it is the index this entry is about to get:
          // with 3 entries stored, the file becomes entry 3.
          if (e.type == EntryType::file) files.emplace_back(resources.entries.size(), submitFile(hasher, e));
          resources.entries.push_back(std::move(entry));
        },
        FileOpening::byVisitor);
    // Digests are matched to entries only after finish() has returned them, through the slot noted
    // for each file during the walk.
    const std::vector<Sha256> digests = hasher.finish();
    for (const auto& [entry, slot] : files) resources.entries[entry].sha256 = digests[slot];
  }

  std::unordered_set<std::string> filePaths;
  for (const ManifestEntry& e : resources.entries)
    if (e.type == EntryType::file) filePaths.insert(e.path);
  // A directory counts as nested when the walk also met its manifest file:
  // "Contents/Helpers/A.app" is marked if
  // "Contents/Helpers/A.app/Contents/_CodeSignature/CodeResources" is a file. Doing this after the
  // walk makes the order of entries irrelevant.
  const std::string nestedMarker = "/" + std::string(kContentsDirectory) + "/" + std::string(kSignatureDirectory) +
                                   "/" + std::string(kCodeResourcesFile);
  for (ManifestEntry& e : resources.entries) {
    if (e.type == EntryType::directory && filePaths.count(e.path + nestedMarker) != 0) e.nested = true;
  }

  resources.identifier = identifier;
  // A given identifier wins. Otherwise Info.plist is read only if the walk listed it as a regular
  // file, so a missing or linked one ends in the error below.
  if (resources.identifier.empty() && filePaths.count(std::string(kContentsDirectory) + "/Info.plist") != 0) {
    resources.identifier = parseInfoPlist(readBundleFile(contents.get(), "Info.plist", kMaxInfoPlistSize)).identifier;
  }
  if (resources.identifier.empty()) {
    throw CodeSignatureError("cannot tell the signing identifier: Contents/Info.plist has no CFBundleIdentifier");
  }

  const std::string manifest = encodeCodeResources(std::move(resources));
  // The memory BIO reads the string in place without copying it, so manifest must stay alive and
  // unchanged until signing is done. The same bytes are later stored, which keeps the file
  // identical to what was signed.
  BioPtr content(BIO_new_mem_buf(manifest.data(), static_cast<int>(manifest.size())));
  if (!content) throw CodeSignatureError("out of memory");
  const std::string der = signDetached(identity, content.get());

  const std::string sigDirName(kSignatureDirectory);
  // An existing directory is accepted so that a bundle can be signed again; the open below then
  // refuses a link or a plain file of that name.
  if (::mkdirat(contents.get(), sigDirName.c_str(), 0755) != 0 && errno != EEXIST) {
    throwErrno("cannot create Contents/_CodeSignature");
  }
  UniqueFd sigDir(::openat(contents.get(), sigDirName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!sigDir) throwErrno("cannot open Contents/_CodeSignature");
  // The manifest does not list the signature directory, so anything unexpected in it would go
  // unrecorded; signing stops before either file is replaced.
  walkBundle(sigDir.get(), [](WalkedEntry& e) {
    if (e.type != EntryType::file || (e.path != kCodeResourcesFile && e.path != kCodeSignatureFile)) {
      throw CodeSignatureError("Contents/_CodeSignature holds an unexpected entry: " + e.path);
    }
  });
  replaceFileAt(sigDir.get(), std::string(kCodeResourcesFile), manifest);
  replaceFileAt(sigDir.get(), std::string(kCodeSignatureFile), der);
}

void signExecutable(int fd, const SigningIdentity& identity, const std::string& identifier) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throwErrno("cannot examine the executable");
  const auto existing = readAppendedSignature(fd, st.st_size);
  // An earlier signature is left out of the signed range. If one was appended to 9000 bytes of
  // program, only those 9000 are signed again, so signatures do not pile up.
  const off_t signedLength = existing ? existing->signedLength : st.st_size;

  // The search is limited to the signed length, so the identifier comes from bytes the new
  // signature covers.
  const auto plist = readElfSection(fd, signedLength, ".info_plist", kMaxInfoPlistSize);
  if (!plist) throw CodeSignatureError("executable has no embedded Info.plist (.info_plist section) to name it");
  const InfoPlist info = parseInfoPlist(*plist);
  if (info.identifier.empty()) throw CodeSignatureError("the embedded Info.plist has no CFBundleIdentifier");
  // A caller's identifier can only confirm the embedded one, never replace it.
  if (!identifier.empty() && identifier != info.identifier) {
    throw CodeSignatureError("an executable is signed as its embedded CFBundleIdentifier \"" + info.identifier + "\"");
  }

  FileRange range(fd, 0, signedLength);
  BioPtr content = range.bio();
  const std::string der = signDetached(identity, content.get());
  // Signing must have consumed the range exactly to its end without a read failure; otherwise the
  // signature could stand for fewer bytes than intended.
  if (!range.complete()) throw CodeSignatureError("executable changed or could not be read while it was signed");

  // Cutting the old signature off first means a shorter new one leaves no old bytes behind it.
  if (::ftruncate(fd, signedLength) != 0) throwErrno("cannot rewrite the executable");
  writeAll(fd, encodeAppendedSignature(der), signedLength, "the executable");
}

}  // namespace

void signCode(const std::string& path, const SigningIdentity& identity, const std::string& identifier) {
  OpenedCode code = openCodePath(path, O_RDWR);
  if (code.directory) {
    signBundle(code.fd.get(), identity, identifier);
  } else {
    signExecutable(code.fd.get(), identity, identifier);
  }
}

}  // namespace zelkakiv::codesign
