/*
 * Reads one named section straight from an ELF file, going from the file header to the section
 * table, then to the name table, and last to the section's data. Each step takes its offset and
 * size from the one before, and checks them before allocating or reading. A file of another kind,
 * or one without the section, gives nullopt, while contradictory headers raise an error.
 */
#include "platform/codesign/elf_section.h"

#include <elf.h>

#include <cstring>
#include <vector>

#include "platform/codesign/code_signature_error.h"
#include "platform/codesign/read_exactly.h"

namespace zelkakiv::codesign {

namespace {

constexpr std::size_t kMaxStringTable = 1024 * 1024;

// True when [offset, offset + size) lies inside [0, limit).
bool inside(std::uint64_t offset, std::uint64_t size, std::uint64_t limit) {
  // Comparing with limit - offset avoids the sum, which could wrap around. For limit 1000, offset
  // 900 and size 200, the test is 200 <= 100 and fails.
  return offset <= limit && size <= limit - offset;
}

}  // namespace

std::optional<std::string> readElfSection(int fd, off_t contentLength, std::string_view name, std::size_t maxSize) {
  const auto limit = static_cast<std::uint64_t>(contentLength);
  Elf64_Ehdr header{};
  if (limit < sizeof header) return std::nullopt;
  readExactly(fd, &header, sizeof header, 0);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) return std::nullopt;
  if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB) return std::nullopt;

  if (header.e_shoff == 0 || header.e_shnum == 0) return std::nullopt;
  if (header.e_shentsize != sizeof(Elf64_Shdr)) throw CodeSignatureError("executable has malformed section headers");
  if (header.e_shstrndx == SHN_UNDEF || header.e_shstrndx >= header.e_shnum) {
    throw CodeSignatureError("executable has no usable section names");
  }
  // The section count is a 16-bit field, so the table stays below 4 MiB even before the bounds
  // check.
  const std::uint64_t tableSize = std::uint64_t{header.e_shnum} * sizeof(Elf64_Shdr);
  if (!inside(header.e_shoff, tableSize, limit)) throw CodeSignatureError("executable section table is out of bounds");
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  readExactly(fd, sections.data(), tableSize, static_cast<off_t>(header.e_shoff));

  const Elf64_Shdr& names = sections[header.e_shstrndx];
  if (names.sh_type != SHT_STRTAB || names.sh_size == 0 || names.sh_size > kMaxStringTable ||
      !inside(names.sh_offset, names.sh_size, limit)) {
    throw CodeSignatureError("executable section names are malformed");
  }
  std::string table(names.sh_size, '\0');
  readExactly(fd, table.data(), table.size(), static_cast<off_t>(names.sh_offset));

  const Elf64_Shdr* found = nullptr;
  // The loop runs on after a match, because a second section of the same name would leave it
  // unclear which one counts.
  for (const Elf64_Shdr& section : sections) {
    if (section.sh_name >= table.size()) throw CodeSignatureError("executable section name is out of bounds");
    const char* start = table.data() + section.sh_name;
    const std::size_t room = table.size() - section.sh_name;
    // The search for the terminator stops at the end of the table; a length equal to the remaining
    // room means there was none.
    const std::size_t len = strnlen(start, room);
    if (len == room) throw CodeSignatureError("executable section name is not terminated");
    if (std::string_view(start, len) != name) continue;
    if (found != nullptr) throw CodeSignatureError("executable has two sections named " + std::string(name));
    found = &section;
  }
  if (found == nullptr) return std::nullopt;
  // A NOBITS section occupies no bytes in the file, so its offset and size describe nothing that
  // could be read.
  if (found->sh_type == SHT_NOBITS || found->sh_size > maxSize || !inside(found->sh_offset, found->sh_size, limit)) {
    throw CodeSignatureError("executable section " + std::string(name) + " is malformed or too large");
  }
  std::string data(found->sh_size, '\0');
  readExactly(fd, data.data(), data.size(), static_cast<off_t>(found->sh_offset));
  return data;
}

}  // namespace zelkakiv::codesign
