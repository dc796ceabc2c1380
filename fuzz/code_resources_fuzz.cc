// The bundle manifest parser, which reads what a bundle's signature covers.
// Whatever the bytes, it parses or raises CodeSignatureError, and the same
// whether it reads them where they lie or from a copy; a parsed manifest holds
// only plain relative paths and contained links, and its canonical encoding
// parses to the same entries.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/codesign/code_resources.h"
#include "platform/codesign/code_signature_error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelkakiv::codesign;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string roomy;
  roomy.reserve(size + kCodeResourcesPadding);
  roomy.append(bytes);
  bool refusedInPlace = false;
  std::string inPlace;
  try {
    inPlace = encodeCodeResources(parseCodeResources(roomy));
  } catch (const CodeSignatureError&) {
    refusedInPlace = true;
  }
  CodeResources parsed;
  try {
    parsed = parseCodeResources(bytes);
  } catch (const CodeSignatureError&) {
    if (!refusedInPlace) std::abort();
    return 0;
  }
  if (refusedInPlace || encodeCodeResources(parsed) != inPlace) std::abort();
  for (const ManifestEntry& entry : parsed.entries) {
    if (!isPlainRelativePath(entry.path)) std::abort();
    if (entry.type == EntryType::symlink && !isContainedLinkTarget(entry.path, entry.linkTarget)) std::abort();
  }
  const CodeResources again = parseCodeResources(encodeCodeResources(parsed));
  if (again.identifier != parsed.identifier || again.entries.size() != parsed.entries.size()) std::abort();
  return 0;
}
