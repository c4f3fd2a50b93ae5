/*
 * Builds a tiny ELF file in memory and looks up a section in it, first intact and then damaged in
 * one way at a time. Each damage case starts from a fresh image, edits its bytes through the
 * header accessors and expects the lookup to give nothing. Since the intact image is known to work
 * from the first test, a failing lookup can be put down to the damage.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <elf.h>
#include <functional>
#include <string>

#include "platform/bundle/elf_section.h"

namespace quarn::bundle {
namespace {

// A minimal ELF file: header, name table, one "__info_plist" section holding
// "<plist/>", then the section headers (null, names, plist).
struct Image {
  // The accessors below hand out references into this buffer, so they must be taken again after
  // anything that resizes it.
  std::vector<std::uint8_t> bytes;

  Image() {
    // The length is explicit because the literal starts with a null byte, at which a plain
    // conversion would stop. It is 1 + 9 + 1 + 12 + 1 = 24, counting the last terminator.
    const std::string names("\0.shstrtab\0__info_plist\0", 24);
    const std::string content = "<plist/>";
    Elf64_Ehdr header{};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = ELFCLASS64;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_type = ET_EXEC;
    header.e_ehsize = sizeof(Elf64_Ehdr);
    header.e_shentsize = sizeof(Elf64_Shdr);
    header.e_shnum = 3;
    header.e_shstrndx = 1;
    const std::uint64_t namesOffset = sizeof(Elf64_Ehdr);
    const std::uint64_t contentOffset = namesOffset + names.size();
    // With a 64-byte header the names start at 64, the content at 88 and the section headers at
    // 96, a multiple of 8 as their 64-bit fields need.
    header.e_shoff = contentOffset + content.size();
    Elf64_Shdr sections[3]{};
    // The first number is the name's offset in the table: 1 skips the leading null, and 11 below
    // is 1 + 9 + 1, just past ".shstrtab" and its terminator.
    sections[1] = {1, SHT_STRTAB, 0, 0, namesOffset, names.size(), 0, 0, 1, 0};
    sections[2] = {11, SHT_PROGBITS, SHF_ALLOC, 0, contentOffset, content.size(), 0, 0, 1, 0};
    append(&header, sizeof header);
    append(names.data(), names.size());
    append(content.data(), content.size());
    append(sections, sizeof sections);
  }

  void append(const void* data, std::size_t size) {
    const auto* begin = static_cast<const std::uint8_t*>(data);
    bytes.insert(bytes.end(), begin, begin + size);
  }
  Elf64_Ehdr& header() { return *reinterpret_cast<Elf64_Ehdr*>(bytes.data()); }
  // Goes through the header's current e_shoff, so a test that changes e_shoff must edit the
  // sections first.
  Elf64_Shdr& section(std::size_t index) {
    return reinterpret_cast<Elf64_Shdr*>(bytes.data() + header().e_shoff)[index];
  }
};

std::optional<std::string> plistSection(const Image& image) {
  auto bytes = elfSection(image.bytes, "__info_plist");
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

TEST(ElfSection, FindsTheNamedSection) {
  Image image;
  EXPECT_EQ(plistSection(image), "<plist/>");
  EXPECT_EQ(elfSection(image.bytes, "__launchd_plist"), std::nullopt);
  // A prefix of the real name.
  EXPECT_EQ(elfSection(image.bytes, "__info"), std::nullopt);  // names match whole

  // Counts too large for the header are kept in section 0.
  image.header().e_shnum = 0;
  image.section(0).sh_size = 3;
  image.header().e_shstrndx = SHN_XINDEX;
  // Section 0 now states the same count and name table index the header held before, so the lookup
  // must come out the same.
  image.section(0).sh_link = 1;
  EXPECT_EQ(plistSection(image), "<plist/>");

  // An empty section is found, and empty (nothing is copied into no room).
  image.section(2).sh_size = 0;
  EXPECT_EQ(plistSection(image), "");
}

TEST(ElfSection, MalformedFilesHaveNoSection) {
  struct Case {
    const char* name;
    std::function<void(Image&)> damage;
  };
  // Several cases aim at sums that wrap round 64 bits. A section at 88 with size UINT64_MAX - 10
  // would end at 77, which looks well inside the 288-byte file, so a check that simply adds offset
  // and size would accept it. The index case uses 3 because three sections allow only 0 to 2, and
  // a name table of 23 bytes loses just the terminator of the last name.
  const Case cases[] = {
      {"empty", [](Image& i) { i.bytes.clear(); }},
      {"cut inside the header", [](Image& i) { i.bytes.resize(40); }},
      {"cut inside the section headers", [](Image& i) { i.bytes.resize(i.bytes.size() - 1); }},
      {"no magic", [](Image& i) { i.bytes[1] = 'X'; }},
      {"32-bit class", [](Image& i) { i.header().e_ident[EI_CLASS] = ELFCLASS32; }},
      {"other byte order", [](Image& i) { i.header().e_ident[EI_DATA] = ELFDATA2MSB; }},
      {"no section headers", [](Image& i) { i.header().e_shoff = 0; }},
      {"section headers past the end", [](Image& i) { i.header().e_shoff = UINT64_MAX - 8; }},
      {"section header entries too small", [](Image& i) { i.header().e_shentsize = 8; }},
      {"section count past the end", [](Image& i) { i.header().e_shnum = 0xFFFF; }},
      {"name table index out of range", [](Image& i) { i.header().e_shstrndx = 3; }},
      {"name table past the end", [](Image& i) { i.section(1).sh_offset = i.bytes.size(); }},
      {"name table size wraps", [](Image& i) { i.section(1).sh_size = UINT64_MAX; }},
      {"name table without contents", [](Image& i) { i.section(1).sh_type = SHT_NOBITS; }},
      {"name offset past the table", [](Image& i) { i.section(2).sh_name = 1000; }},
      {"name without its end", [](Image& i) { i.section(1).sh_size = 23; }},
      {"section past the end", [](Image& i) { i.section(2).sh_offset = i.bytes.size(); }},
      {"section size wraps", [](Image& i) { i.section(2).sh_size = UINT64_MAX - 10; }},
      {"section without contents", [](Image& i) { i.section(2).sh_type = SHT_NOBITS; }},
      {"extended count past the end", [](Image& i) { i.header().e_shnum = 0; i.section(0).sh_size = UINT64_MAX; }},
  };
  for (const auto& c : cases) {
    Image image;
    c.damage(image);
    // The case name is printed because all the cases fail on this same line.
    EXPECT_EQ(plistSection(image), std::nullopt) << c.name;
  }
}

}  // namespace
}  // namespace quarn::bundle
