#include "disk/volume/rescue_folder.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

namespace quarn::disk {

std::optional<std::string> rescueIntoHome(const std::filesystem::path& home, const std::string& local,
                                          const std::string& fileName) {
  if (home.empty()) return std::nullopt;
  std::error_code failed;
  auto folder = home / kRescueFolder;
  std::filesystem::create_directories(folder, failed);
  auto dot = fileName.rfind('.');
  auto stem = dot == std::string::npos || dot == 0 ? fileName : fileName.substr(0, dot);
  auto extension = dot == std::string::npos || dot == 0 ? std::string() : fileName.substr(dot);
  for (int attempt = 1; attempt < 10000; ++attempt) {
    auto name = attempt == 1 ? fileName : fmt::format("{} ({}){}", stem, attempt, extension);
    auto target = (folder / name).string();
    // Never over a file already there.
    if (::renameat2(AT_FDCWD, local.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return target;
    if (errno == EEXIST) continue;
    if (errno != EXDEV) break;
    // The home folder is on another file system than the local file: copied
    // (never over a file), and the local file goes once the copy is whole.
    if (std::filesystem::copy_file(local, target, std::filesystem::copy_options::none, failed)) {
      ::unlink(local.c_str());
      return target;
    }
    if (failed == std::errc::file_exists) continue;
    std::filesystem::remove(target, failed);
    break;
  }
  return std::nullopt;
}

}  // namespace quarn::disk
