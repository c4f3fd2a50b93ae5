#include "disk/app/mount_point.h"

#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "platform/system/user_database.h"

namespace quarn::disk {
namespace {

std::vector<std::string_view> split(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto slash = text.find('/', start);
    parts.push_back(text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

bool isFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string replaceAll(std::string text, std::string_view what, std::string_view with) {
  std::size_t at = 0;
  while ((at = text.find(what, at)) != std::string::npos) {
    text.replace(at, what.size(), with);
    at += with.size();
  }
  return text;
}

}  // namespace

std::optional<std::string> mountPointRefusal(std::string_view mountPoint) {
  if (mountPoint.empty()) return "AppDelegate_5";
  std::string path(mountPoint);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.back() != '/') path += '/';
  if (path.front() != '/') return "AppDelegate_1";
  for (unsigned char c : path)
    if (c < 0x20 || c == 0x7f) return "AppDelegate_1";
  auto parts = split(path);
  for (auto part : parts)
    if (part == "." || part == "..") return "AppDelegate_1";
  if (parts.size() <= 2 || (parts.size() == 3 && parts[2].empty())) return "AppDelegate_2";
  // Looked at without the trailing "/", which would make a plain file
  // look absent.
  std::string withoutSlash = path.substr(0, path.size() - 1);
  if (exists(withoutSlash)) return isFolder(withoutSlash) ? std::nullopt : std::optional<std::string>("AppDelegate_3");
  // The parent: the path without its last component.
  std::string parent = withoutSlash.substr(0, withoutSlash.rfind('/') + 1);
  if (isFolder(parent)) return std::nullopt;
  return "AppDelegate_4";
}

std::string expandMountPoint(std::string_view mountPoint, std::string_view user, std::string_view fullUserName) {
  return replaceAll(replaceAll(std::string(mountPoint), "${user}", user), "${mac_user}", fullUserName);
}

std::string localFullUserName() {
  auto user = system::userWithID(::getuid());
  if (!user) return "";
  return user->fullName.empty() ? user->name : user->fullName;
}

}  // namespace quarn::disk
