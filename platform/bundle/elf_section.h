#pragma once
// One named section of an ELF file (64-bit, this machine's byte order), read
// through its section headers. Files come from anywhere, so every offset and
// size the file states is checked against the file's own length before use;
// a malformed file is treated like one without the section.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace quarn::bundle {

// The section's bytes; nothing when `image` is no such ELF file, is
// malformed, or has no section called `name` with contents in the file.
std::optional<std::vector<std::uint8_t>> elfSection(std::span<const std::uint8_t> image, std::string_view name);

// The same for a file on disk, reading only the headers and the section.
// Nothing as well when the file cannot be opened or read.
std::optional<std::vector<std::uint8_t>> readElfSection(const std::filesystem::path& file, std::string_view name);

}  // namespace quarn::bundle
