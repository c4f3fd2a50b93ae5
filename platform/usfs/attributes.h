#pragma once
// Attribute dictionaries that the user-file-system framework exchanges with
// its delegate: an item's dates, type, size and permissions under the
// framework's keys, and the keys of a volume's attributes.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>

namespace quarn::usfs {

using Date = std::chrono::system_clock::time_point;
using AttributeValue = std::variant<std::int64_t, std::string, Date, bool>;
using AttributeDictionary = std::map<std::string, AttributeValue, std::less<>>;

// Item attributes.
inline constexpr std::string_view kFileCreationDate = "NSFileCreationDate";
inline constexpr std::string_view kFileModificationDate = "NSFileModificationDate";
inline constexpr std::string_view kFileType = "NSFileType";
inline constexpr std::string_view kFileSize = "NSFileSize";
inline constexpr std::string_view kFilePosixPermissions = "NSFilePosixPermissions";
inline constexpr std::string_view kFileOwnerAccountID = "NSFileOwnerAccountID";
inline constexpr std::string_view kFileGroupOwnerAccountID = "NSFileGroupOwnerAccountID";
inline constexpr std::string_view kFileBackupDateKey = "kKSUserFileSystemFileBackupDateKey";
inline constexpr std::string_view kFileAccessDateKey = "kKSUserFileSystemFileAccessDateKey";
inline constexpr std::string_view kFileChangeDateKey = "kKSUserFileSystemFileChangeDateKey";

// Values of kFileType.
inline constexpr std::string_view kFileTypeRegular = "NSFileTypeRegular";
inline constexpr std::string_view kFileTypeDirectory = "NSFileTypeDirectory";

// Volume attributes (sizes in bytes).
inline constexpr std::string_view kFileSystemSize = "NSFileSystemSize";
inline constexpr std::string_view kFileSystemFreeSize = "NSFileSystemFreeSize";
inline constexpr std::string_view kFileSystemNodes = "NSFileSystemNodes";
inline constexpr std::string_view kFileSystemFreeNodes = "NSFileSystemFreeNodes";
inline constexpr std::string_view kVolumeSupportsExtendedDatesKey = "kKSUserFileSystemVolumeSupportsExtendedDatesKey";
inline constexpr std::string_view kVolumeMaxFilenameLengthKey = "kKSUserFileSystemVolumeMaxFilenameLengthKey";

}  // namespace quarn::usfs
