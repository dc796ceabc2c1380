// embeddedBundleIdentifier (static_code.h), in a file of its own: a program
// that only names running programs by their embedded Info.plist (the client's
// settings window) then carries none of the signature machinery, and starts
// without loading the libraries it needs.
#include <sys/stat.h>

#include <exception>
#include <new>

#include "platform/codesign/elf_section.h"
#include "platform/codesign/info_plist.h"
#include "platform/codesign/static_code.h"

namespace zelkakiv::codesign {

std::string embeddedBundleIdentifier(int executable) {
  struct stat st {};
  if (::fstat(executable, &st) != 0 || !S_ISREG(st.st_mode)) return {};
  try {
    const auto plist = readElfSection(executable, st.st_size, ".info_plist", kMaxInfoPlistSize);
    return !plist || plist->empty() ? std::string() : parseInfoPlist(*plist).identifier;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    return {};  // a malformed image or list names no program
  }
}

}  // namespace zelkakiv::codesign
