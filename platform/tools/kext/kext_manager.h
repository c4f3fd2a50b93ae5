#pragma once
// The kernel-extension stand-in: which extensions are loaded, the file-system
// types they register and the kernel settings they create, kept as the state
// of the system root (var/db/quarn/kext.json, changed under an exclusive lock
// on a file beside it and replaced by a rename, so readers see whole states).
//
// An extension is a bundle whose Contents/Info.plist gives CFBundleIdentifier
// and CFBundleVersion, and, as this stand-in's own keys, the file-system types
// it registers ("QuarnFileSystemTypes", an array of strings) and the kernel
// settings it creates with their first values ("QuarnKernelSettings", a
// dictionary of integers). Loading registers both; unloading removes both.
//
// Return codes are those of the kext-management interface: 0 for success,
// a negative 32-bit code otherwise. A test can make the next loads or
// unloads fail with a chosen code (`setRefusal`).

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quarn::kext {

inline constexpr std::int32_t returnSuccess = 0;
inline constexpr std::int32_t returnNotFound = static_cast<std::int32_t>(0xdc008010);
inline constexpr std::int32_t returnValidation = static_cast<std::int32_t>(0xdc008018);
inline constexpr std::int32_t returnInUse = static_cast<std::int32_t>(0xdc008019);

struct LoadedExtension {
  std::string identifier;
  std::optional<std::string> version;  // CFBundleVersion when it is a string
  std::string path;
  std::vector<std::string> fileSystemTypes;
  std::vector<std::string> settings;
};

// The state file of the current system root.
std::filesystem::path statePath();

// The loaded extensions, identifier -> information (in identifier order).
std::map<std::string, LoadedExtension> loadedExtensions();
std::int32_t loadExtension(const std::filesystem::path& bundle);
std::int32_t unloadExtension(const std::string& identifier);

// getvfsbyname: whether a loaded extension registers the type.
bool fileSystemTypeRegistered(const std::string& type);

// sysctlbyname on 32-bit settings: nothing (errno ENOENT) for a setting no
// loaded extension created.
std::optional<std::int32_t> readSetting(const std::string& name);
bool writeSetting(const std::string& name, std::int32_t value);

enum class Operation { load, unload };
// The code the next operations of this kind answer without acting; nothing
// (or 0) restores normal working.
void setRefusal(Operation operation, std::optional<std::int32_t> code);

// Registers a type (or withdraws it) as though the loaded extension had:
// an extension whose file system is missing is how a damaged load looks.
void setFileSystemTypeRegistered(const std::string& type, bool registered);

}  // namespace quarn::kext
