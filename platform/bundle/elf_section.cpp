/*
 * Finds a section of a 64-bit ELF file by name and returns a copy of its bytes. One walk,
 * findSection, serves both entry points: each supplies the total size and a callback that reads at
 * an offset, from memory or with pread. The walk goes from the file header to the section table,
 * then to the name table, then through the sections in order. Offsets and sizes come from the
 * input, so they are checked against the total size before a buffer is sized from them.
 */
#include "platform/bundle/elf_section.h"

#include <bit>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/system/unique_fd.h"

namespace quarn::bundle {

namespace {

// Copies `into.size()` bytes found at `offset`; false when they are not all there.
using ReadAt = std::function<bool(std::uint64_t offset, std::span<std::uint8_t> into)>;

// True when [offset, offset + length) lies inside a file of `size` bytes.
bool inside(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
  // Written as a subtraction because offset + length could wrap; the first test keeps size -
  // offset from wrapping. With size 100, offset 90 allows a length of 10 but not 11.
  return offset <= size && length <= size - offset;
}

template <class T>
std::optional<T> readStruct(const ReadAt& read, std::uint64_t offset) {
  T value;
  std::uint8_t bytes[sizeof(T)];
  if (!read(offset, bytes)) return std::nullopt;
  std::memcpy(&value, bytes, sizeof(T));
  return value;
}

std::optional<std::vector<std::uint8_t>> findSection(std::uint64_t size, const ReadAt& read, std::string_view name) {
  // Header fields are used as read, without swapping bytes, so a file of the other byte order is
  // refused.
  constexpr unsigned char ownByteOrder = std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;
  auto header = readStruct<Elf64_Ehdr>(read, 0);
  // Entries larger than Elf64_Shdr are accepted, since the table is stepped by e_shentsize;
  // smaller ones would make each read run into the next entry.
  if (!header || std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 || header->e_ident[EI_CLASS] != ELFCLASS64 ||
      header->e_ident[EI_DATA] != ownByteOrder || header->e_shoff == 0 || header->e_shentsize < sizeof(Elf64_Shdr)) {
    return std::nullopt;
  }
  auto sectionHeader = [&](std::uint64_t index) -> std::optional<Elf64_Shdr> {
    // index < 2^32 and e_shentsize < 2^16, so the product cannot overflow.
    std::uint64_t offset = index * header->e_shentsize;
    if (offset > UINT64_MAX - header->e_shoff) return std::nullopt;
    return readStruct<Elf64_Shdr>(read, header->e_shoff + offset);
  };
  // With many sections the real count and the name table's index live in section 0.
  std::uint64_t count = header->e_shnum;
  std::uint64_t namesIndex = header->e_shstrndx;
  // Both header fields are 16 bits wide. With 70000 sections e_shnum is 0 and sh_size of section 0
  // holds 70000.
  if (count == 0 || namesIndex == SHN_XINDEX) {
    auto first = sectionHeader(0);
    if (!first) return std::nullopt;
    if (count == 0) count = first->sh_size;
    if (namesIndex == SHN_XINDEX) namesIndex = first->sh_link;
  }
  // The bound on count is what keeps index below 2^32 in sectionHeader and the product on the next
  // line from overflowing. A count of 0 fails here too, as no index is below it.
  if (count > UINT32_MAX || namesIndex >= count) return std::nullopt;
  if (!inside(header->e_shoff, count * header->e_shentsize, size)) return std::nullopt;

  auto names = sectionHeader(namesIndex);
  // A SHT_NOBITS section occupies no bytes in the file, so its offset and size describe nothing
  // that can be read.
  if (!names || names->sh_type == SHT_NOBITS || !inside(names->sh_offset, names->sh_size, size)) return std::nullopt;
  std::vector<std::uint8_t> nameTable(names->sh_size);
  if (!read(names->sh_offset, nameTable)) return std::nullopt;
  auto nameAt = [&](std::uint64_t offset) -> std::optional<std::string_view> {
    if (offset >= nameTable.size()) return std::nullopt;
    const auto* start = reinterpret_cast<const char*>(nameTable.data() + offset);
    // The search stops at the table's end, so a name without a terminator gives nothing instead of
    // running past the buffer.
    const auto* end = static_cast<const char*>(std::memchr(start, '\0', nameTable.size() - offset));
    if (!end) return std::nullopt;
    return std::string_view(start, static_cast<std::size_t>(end - start));
  };

  // Section 0 is the reserved null entry and is never a match.
  for (std::uint64_t index = 1; index < count; ++index) {
    auto section = sectionHeader(index);
    if (!section) return std::nullopt;
    // An unreadable name compares unequal to any name, so that section is skipped and the search
    // goes on.
    if (nameAt(section->sh_name) != name) continue;
    // The first match decides: when it has no readable bytes, later sections of the same name are
    // not tried. A section of size 0 gives an empty vector, not nullopt.
    if (section->sh_type == SHT_NOBITS || !inside(section->sh_offset, section->sh_size, size)) return std::nullopt;
    std::vector<std::uint8_t> bytes(section->sh_size);
    if (!read(section->sh_offset, bytes)) return std::nullopt;
    return bytes;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> elfSection(std::span<const std::uint8_t> image, std::string_view name) {
  return findSection(image.size(), [&](std::uint64_t offset, std::span<std::uint8_t> into) {
    if (!inside(offset, into.size(), image.size())) return false;
    // An empty section has no storage to copy into (its data() is null).
    if (!into.empty()) std::memcpy(into.data(), image.data() + offset, into.size());
    return true;
  }, name);
}

std::optional<std::vector<std::uint8_t>> readElfSection(const std::filesystem::path& file, std::string_view name) {
  system::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat status {};
  if (!fd || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  return findSection(static_cast<std::uint64_t>(status.st_size), [&](std::uint64_t offset, std::span<std::uint8_t> into) {
    std::size_t done = 0;
    // pread may return fewer bytes than asked, so the loop goes on from where it stopped. A return
    // of 0 means the file ended early, for instance because it shrank after fstat.
    while (done < into.size()) {
      auto count = ::pread(fd.get(), into.data() + done, into.size() - done, static_cast<off_t>(offset + done));
      if (count <= 0) return false;
      done += static_cast<std::size_t>(count);
    }
    return true;
  }, name);
}

}  // namespace quarn::bundle
