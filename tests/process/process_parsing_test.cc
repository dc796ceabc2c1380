// What the process checks read from /proc, parsed from texts the kernel could
// write, including the awkward ones a process can choose (its command name,
// the paths of its mappings, its environment); and the token's layout.
#include <elf.h>
#include <sys/sysmacros.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/process/code_declarations.h"
#include "platform/process/process_integrity.h"
#include "platform/process/process_record.h"
#include "platform/process/process_token.h"

namespace zelkakiv::process {
namespace {

// A stat line of 52 fields whose 22nd (start time) is 987654.
std::string statLine(const std::string& name) {
  // The start time must be the 22nd field: pid is 1, the name 2, the state S 3, and 987654 lands
  // on 22. Adding or dropping a number here breaks every test that expects that value.
  std::string line = "4242 (" + name + ") S 1 4242 4242 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 987654";
  // Each later field holds its own number, so a parser one field late reads 23 and one field early
  // reads 0, neither of which passes for 987654.
  for (int field = 23; field <= 52; ++field) line += " " + std::to_string(field);
  return line + "\n";
}

TEST(StatStartTicks, CountsFieldsAfterTheNamesLastParenthesis) {
  // The name is free text inside the line. Splitting "two words" at spaces shifts the count by one
  // and reads 0. For ") S 1 2 3 4 5", counting from the first closing parenthesis shifts it by six
  // and reads field 16, also 0.
  for (const std::string name : {"cat", "two words", "(a) b (c)", ") S 1 2 3 4 5", "((", ")", ""}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(statStartTicks(statLine(name)), 987654u);
  }
}

TEST(StatStartTicks, RefusesWhatIsNotAStatLine) {
  // In order: nothing at all, no parentheses, too few fields, a line cut after field 20, a start
  // time with a letter in it, and a closing parenthesis before the opening one.
  for (const std::string& text :
       {std::string(""), std::string("4242 cat S 1"), std::string("4242 (cat) S 1 2\n"), statLine("x").substr(0, 60),
        std::string("4242 (cat) S 1 4242 4242 0 -1 4194560 100 "
                    "0 0 0 1 2 0 0 20 0 1 0 12x34 1"),
        std::string(") 4242 (cat")}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(statStartTicks(text), std::nullopt);
  }
}

TEST(ParseSmaps, ReadsEachMappingAndItsPrivateCopies) {
  // Lines the parser has no use for, such as Size and VmFlags, stand between the ones it reads.
  // The second mapping has no path, only a trailing space, and the third path contains a space.
  const std::string smaps =
      "55d0c0a00000-55d0c0a21000 r-xp 00002000 fe:01 1311759                    /usr/bin/cat\n"
      "Size:                132 kB\n"
      "Anonymous:             0 kB\n"
      "VmFlags: rd ex mr mw me sd\n"
      "7f1c2e400000-7f1c2e401000 rwxp 00000000 00:00 0 \n"
      "Anonymous:             4 kB\n"
      "7f1c2e500000-7f1c2e600000 r-xp 00001000 103:05 99   /opt/a b/lib (deleted)\n"
      "Anonymous:             8 kB\n"
      "7ffd1a9f0000-7ffd1a9f2000 r-xp 00000000 00:00 0                          [vdso]\n"
      "Anonymous:             0 kB\n";
  const auto mappings = parseSmaps(smaps);
  ASSERT_TRUE(mappings);
  ASSERT_EQ(mappings->size(), 4u);
  EXPECT_EQ((*mappings)[0].start, 0x55d0c0a00000u);
  EXPECT_EQ((*mappings)[0].end, 0x55d0c0a21000u);
  EXPECT_TRUE((*mappings)[0].executable);
  // Device numbers in smaps are hexadecimal, so fe:01 is major 254, while the inode beside them is
  // decimal.
  EXPECT_EQ((*mappings)[0].device, ::makedev(0xfe, 0x01));
  EXPECT_EQ((*mappings)[0].inode, 1311759u);
  EXPECT_EQ((*mappings)[0].path, "/usr/bin/cat");
  EXPECT_EQ((*mappings)[0].anonymousKiB, 0u);
  EXPECT_EQ((*mappings)[1].path, "");
  // An Anonymous line belongs to the mapping header above it; the 4 kB here must not be credited
  // to a neighbour.
  EXPECT_EQ((*mappings)[1].anonymousKiB, 4u);
  EXPECT_EQ((*mappings)[2].device, ::makedev(0x103, 0x05));
  // The kernel's " (deleted)" suffix stays part of the path, and the path runs to the end of the
  // line, not to the first space.
  EXPECT_EQ((*mappings)[2].path, "/opt/a b/lib (deleted)");
  EXPECT_EQ((*mappings)[2].anonymousKiB, 8u);
  EXPECT_EQ((*mappings)[3].path, "[vdso]");
}

TEST(ParseSmaps, RefusesMalformedMappings) {
  // Each text breaks one thing: the address range, the four permission letters, the device's
  // colon, the inode, an attribute before any mapping, and an amount that is no number. One bad
  // line refuses the whole text instead of returning the mappings read so far.
  for (const std::string text :
       {"55d0c0a00000 r-xp 0 fe:01 1 /x\n", "55d0c0a00000-55d0c0a21000 r-x 0 fe:01 1 /x\n",
        "55d0c0a00000-55d0c0a21000 r-xp 0 fe01 1 /x\n", "55d0c0a00000-55d0c0a21000 r-xp 0 fe:01 x /x\n",
        "Anonymous: 0 kB\n", "5-6 r-xp 0 0:0 0\nAnonymous: many kB\n"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parseSmaps(text), std::nullopt);
  }
}

TEST(MountFacts, FindsTheTypeAfterTheOptionalFieldsAndTheSuperblockDevice) {
  // The lines carry one, two and no optional fields before the lone "-", so the type has no fixed
  // position. The last line has no newline and must still be read.
  const std::string mountinfo =
      "22 1 0:21 / / rw,relatime shared:1 - tmpfs tmpfs rw\n"
      "23 22 0:48 / /mnt/with\\040space rw master:3 shared:7 - fuse.sshfs host:/ rw\n"
      "24 22 8:1 / /data rw - ext4 /dev/sda1 rw\n"
      "240 22 0:42 /sub /sub rw - btrfs /dev/loop0 rw,subvol=/sub";
  const auto type = [&](std::uint64_t id) -> std::optional<std::string> {
    const auto facts = mountFactsInMountinfo(mountinfo, id);
    if (!facts) return std::nullopt;
    return facts->type;
  };
  EXPECT_EQ(type(22), "tmpfs");
  EXPECT_EQ(type(23), "fuse.sshfs");
  EXPECT_EQ(type(24), "ext4");
  EXPECT_EQ(type(240), "btrfs");
  // Ids are compared whole: 2 begins every id listed here but names no mount.
  EXPECT_EQ(type(2), std::nullopt);
  EXPECT_EQ(mountFactsInMountinfo(mountinfo, 24)->superblockDevice, ::makedev(8, 1));
  // Unlike smaps, mountinfo writes devices in decimal: 0:42 is minor 42, where a hexadecimal
  // reading would give 66.
  EXPECT_EQ(mountFactsInMountinfo(mountinfo, 240)->superblockDevice, ::makedev(0, 42));
  // Without the "-" separator the type cannot be located, even though ext4 is there to see.
  EXPECT_EQ(mountFactsInMountinfo("25 22 8:1 / /x rw ext4\n", 25), std::nullopt);
  EXPECT_EQ(mountFactsInMountinfo("25 22 8x1 / /x rw - ext4 /dev/x rw\n", 25), std::nullopt);
  for (const char* name : {"fuse", "fuseblk", "fuse.sshfs"}) EXPECT_TRUE(isFuseType(name)) << name;
  // Starting with "fuse" is not enough: "fusectl-like" does, yet it is neither one of the exact
  // names nor followed by a dot.
  for (const char* name : {"ext4", "tmpfs", "overlay", "fusectl-like"}) EXPECT_FALSE(isFuseType(name)) << name;
}

// A smaps entry names the superblock's device; the file may report its own
// (a btrfs subvolume's, an overlay layer's). The inode must match either way.
TEST(MappedFile, IsTheFileBySuperblockOrOwnDeviceAndAlwaysByInode) {
  Mapping mapping;
  mapping.device = ::makedev(0, 42);
  mapping.inode = 257;
  FileIdentity file;
  // The file reports 0:44 while its mapping says 0:42, so at first only the mount's superblock
  // device can connect the two.
  file.device = ::makedev(0, 44);
  file.inode = 257;
  const MountFacts btrfs{"btrfs", ::makedev(0, 42)};
  const MountFacts other{"btrfs", ::makedev(0, 43)};
  EXPECT_TRUE(isMappedFile(mapping, file, btrfs));
  EXPECT_FALSE(isMappedFile(mapping, file, other));
  // With no mount facts only the file's own device is left to compare, and 44 is not 42.
  EXPECT_FALSE(isMappedFile(mapping, file, std::nullopt));
  file.device = mapping.device;
  EXPECT_TRUE(isMappedFile(mapping, file, std::nullopt));
  // Both devices agree with the mapping now, so the inode alone causes the refusal.
  file.inode = 258;
  EXPECT_FALSE(isMappedFile(mapping, file, btrfs));
}

TEST(ForbiddenEnvironment, NamesTheFirstVariableThatCanChangeCodeNoOtherCheckCovers) {
  // The two optionals are the expected answers for an ordinary and a secure start; nullopt means
  // that nothing is reported.
  struct Case {
    std::string environment;
    std::optional<std::string> notSecure;
    std::optional<std::string> secure;
  };
  // Explicit lengths keep the NULs between entries, which a plain literal would stop at. The first
  // case's 34 bytes include a final NUL and the second's 30 do not, so the last entry must be read
  // either way.
  const Case cases[] = {
      {std::string("PATH=/usr/bin\0HOME=/home/u\0LANG=C", 34), std::nullopt, std::nullopt},
      {std::string("PATH=/bin\0LD_PRELOAD=/tmp/x.so", 30), "LD_PRELOAD", std::nullopt},
      {std::string("LD_LIBRARY_PATH=/tmp", 20), "LD_LIBRARY_PATH", std::nullopt},
      {std::string("LD_AUDIT=x"), "LD_AUDIT", std::nullopt},
      {std::string("GLIBC_TUNABLES=glibc.malloc.check=3"), "GLIBC_TUNABLES", "GLIBC_TUNABLES"},
      {std::string("MALLOC_ARENA_MAX=1"), std::nullopt, std::nullopt},
      {std::string("MALLOC_TRIM_THRESHOLD_=1"), std::nullopt, std::nullopt},
      {std::string("MALLOC_CHECK_=3"), "MALLOC_CHECK_", std::nullopt},
      {std::string("GCONV_PATH=/tmp"), "GCONV_PATH", std::nullopt},
      {std::string("LOCPATH=/tmp"), "LOCPATH", std::nullopt},
      {std::string("NLSPATH=/tmp/%N"), "NLSPATH", std::nullopt},
      // Whatever module they name is a mapped file, judged like any other.
      {std::string("GTK_MODULES=gail:atk-bridge"), std::nullopt, std::nullopt},
      {std::string("GIO_EXTRA_MODULES=/tmp"), std::nullopt, std::nullopt},
      {std::string("QT_PLUGIN_PATH=/tmp"), std::nullopt, std::nullopt},
      {std::string("LD_PRELOAD"), "LD_PRELOAD", std::nullopt},  // even without a value
      {std::string("OLD_PRELOAD=x\0XLD_=y\0GTK_MODULES_X=z", 35), std::nullopt, std::nullopt},
  };
  for (const auto& [environment, notSecure, secure] : cases) {
    SCOPED_TRACE(environment);
    EXPECT_EQ(forbiddenEnvironmentVariable(environment, false), notSecure);
    // Of the variables reported in an ordinary start, GLIBC_TUNABLES is the only one here still
    // reported in a secure one.
    EXPECT_EQ(forbiddenEnvironmentVariable(environment, true), secure);
  }
}

TEST(SecureStart, IsReadFromTheAuxiliaryVector) {
  // Packs the entries as native pairs of unsigned long, the form in which the kernel gives a
  // process of this word size its vector.
  const auto auxv = [](std::vector<std::pair<unsigned long, unsigned long>> entries) {
    std::string bytes;
    for (const auto& [type, value] : entries) {
      bytes.append(reinterpret_cast<const char*>(&type), sizeof type);
      bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
    }
    return bytes;
  };
  EXPECT_TRUE(secureStart(auxv({{AT_PAGESZ, 4096}, {AT_SECURE, 1}, {AT_NULL, 0}})));
  EXPECT_FALSE(secureStart(auxv({{AT_PAGESZ, 4096}, {AT_SECURE, 0}, {AT_NULL, 0}})));
  // AT_NULL ends the vector, so an AT_SECURE after it does not count.
  EXPECT_FALSE(secureStart(auxv({{AT_NULL, 0}, {AT_SECURE, 1}})));
  // A missing entry reads as not secure, which leads to the stricter of the two environment
  // judgements above.
  EXPECT_FALSE(secureStart(""));
}

TEST(CodeDeclarations, OnlyABooleanTrueDeclaresAJit) {
  const auto plist = [](const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>" + body + "</dict></plist>";
  };
  EXPECT_TRUE(declaredAllowances(plist("<key>ZKAllowJIT</key><true/>")).anonymousCode);
  EXPECT_FALSE(declaredAllowances(plist("<key>ZKAllowJIT</key><false/>")).anonymousCode);
  EXPECT_FALSE(declaredAllowances(plist("<key>ZKAllowJIT</key><string>YES</string>")).anonymousCode);
  EXPECT_FALSE(declaredAllowances(plist("")).anonymousCode);
  // Empty or unparsable text grants nothing; it is an ordinary answer here, not an error.
  EXPECT_FALSE(declaredAllowances("").anonymousCode);
  EXPECT_FALSE(declaredAllowances("not a plist").anonymousCode);
}

TEST(ProcessToken, HoldsEachFieldLittleEndianAtItsPlace) {
  // Major and minor both need more than eight bits, so a token that kept only the old 8:8 form
  // would fail the comparison further down.
  const dev_t device = ::makedev(0x103, 0x12345);
  const ProcessToken token = ProcessToken::make(0x01020304, 1000, 1001, device, 0x1122334455667788u, 0x99u);
  const ProcessToken::Bytes& b = token.bytes();
  EXPECT_EQ(b[0], 0x04);
  EXPECT_EQ(b[3], 0x01);
  // 1000 is 0x3e8, so its low byte 0xe8 comes first; 1001 gives 0xe9 at byte 8.
  EXPECT_EQ(b[4], 1000 & 0xff);
  EXPECT_EQ(b[8], 1001 & 0xff);
  EXPECT_EQ(b[16], 0x88);
  EXPECT_EQ(b[23], 0x11);
  EXPECT_EQ(b[24], 0x99);
  EXPECT_EQ(token.pid(), 0x01020304);
  EXPECT_EQ(token.effectiveUid(), 1000u);
  EXPECT_EQ(token.effectiveGid(), 1001u);
  EXPECT_EQ(token.executableDevice(), device);
  EXPECT_EQ(token.pidfsInode(), 0x1122334455667788u);
  EXPECT_EQ(token.executableInode(), 0x99u);
  // Only the pidfs inode differs, by one. Tokens with the same pid, user and executable must still
  // be unequal, or a process that reused a pid could pass for the earlier one.
  EXPECT_NE(token, ProcessToken::make(0x01020304, 1000, 1001, device, 0x1122334455667789u, 0x99u));
}

}  // namespace
}  // namespace zelkakiv::process
