#pragma once
// Where a file the server never took is kept for the user: the folder
// "TamberDisk Rescued Files" of the home folder, under the file's own name or,
// when that is taken, "name (2).ext", "name (3).ext" and so on. A rescue never
// writes over a file and never deletes the only copy: the local file goes only
// once its rescued copy is whole.
#include <filesystem>
#include <optional>
#include <string>

namespace quarn::disk {

inline constexpr const char* kRescueFolder = "TamberDisk Rescued Files";

// Moves (or, across file systems, copies then removes) `local` into the rescue
// folder of `home` under a free form of `fileName`. Returns the rescued path,
// or nothing when it could not be kept there (the local file then stays).
std::optional<std::string> rescueIntoHome(const std::filesystem::path& home, const std::string& local,
                                          const std::string& fileName);

}  // namespace quarn::disk
