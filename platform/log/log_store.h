#pragma once
// The unified log store: JSON lines under the system root. Each record is one
// write() to a descriptor opened with O_APPEND, so concurrent writers in any
// number of processes never interleave or lose records, and readers can read
// while it grows (a trailing line without its newline is still being written).

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "platform/log/logger.h"

namespace quarn::log {

std::string encodeRecord(const Record& record);          // one JSON line, no newline
std::optional<Record> decodeRecord(std::string_view line);  // nullopt for a malformed line

// The store is root's and the administrators': mode 0640, group "admin"
// (when the machine has that group and root writes it), for it names every
// user's volumes. A file that grows past maximumStoreSize becomes the older
// store (rotatedStore(), replacing the one before) and a new file starts, so
// the oldest records go first and the two files stay near twice that size.
inline constexpr off_t maximumStoreSize = off_t{32} << 20;
inline constexpr mode_t storeMode = 0640;
std::filesystem::path rotatedStore(const std::filesystem::path& store);  // <store>.1

// Appends to the store of the current system root.
void appendToStore(const Record& record);

// Reads the complete lines of a store file.
std::vector<Record> readStore(const std::filesystem::path& file);

}  // namespace quarn::log
