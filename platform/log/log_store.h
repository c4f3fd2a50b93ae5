#pragma once
// The unified log store: JSON lines under the system root. Each record is one
// write() to a descriptor opened with O_APPEND, so concurrent writers in any
// number of processes never interleave or lose records, and readers can read
// while it grows (a trailing line without its newline is still being written).

#include <filesystem>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "platform/log/logger.h"

namespace quarn::log {

std::string encodeRecord(const Record& record);          // one JSON line, no newline
std::optional<Record> decodeRecord(std::string_view line);  // nullopt for a malformed line

// Appends to the store of the current system root.
void appendToStore(const Record& record);

// Reads the complete lines of a store file.
std::vector<Record> readStore(const std::filesystem::path& file);

}  // namespace quarn::log
