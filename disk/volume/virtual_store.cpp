/*
 * Turns volume paths into local paths below one store folder. The constructor settles that folder:
 * it walks the candidate roots, empties and recreates the first usable one, and keeps it in
 * storePath_, which getVirtualPath later extends. Both split their input with the same component
 * check and then test the joined result with strictlyInside, so a path must pass twice before it
 * is used.
 */
#include "disk/volume/virtual_store.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "platform/unicode/unicode.h"

namespace quarn::disk {
namespace fs = std::filesystem;

// Bytes are read as unsigned, so the bytes of multi-byte UTF-8 letters (0x80 and up) pass. An
// empty component is accepted here; checkedComponents drops those beforehand.
std::string storeComponentRefusal(std::string_view component) {
  if (component == "." || component == "..") return fmt::format("the name \"{}\" is refused", component);
  for (unsigned char c : component) {
    if (c < 0x20 || c == 0x7f) return "a name holds a control character";
  }
  return {};
}

namespace {

// Splits on "/" and drops empty components (repeated or trailing slashes).
tl::expected<std::vector<std::string>, std::string> checkedComponents(std::string_view path) {
  std::vector<std::string> components;
  std::size_t at = 0;
  // The bound includes path.size(), where the last round sees an empty component and ends the
  // loop: "/a//b/" gives "a" and "b", while "/" and "" give an empty list.
  while (at <= path.size()) {
    auto end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    auto component = path.substr(at, end - at);
    if (!component.empty()) {
      if (auto refusal = storeComponentRefusal(component); !refusal.empty()) return tl::unexpected(refusal);
      components.emplace_back(component);
    }
    at = end + 1;
  }
  return components;
}

// Purely textual, without touching the disk. For root /h/S the candidate /h/S/../x normalises to
// /h/x, relative "../x", and is refused; the root itself gives "." and is refused too.
bool strictlyInside(const fs::path& candidate, const fs::path& root) {
  auto normal = candidate.lexically_normal();
  auto relative = normal.lexically_relative(root.lexically_normal());
  if (relative.empty() || relative == ".") return false;
  return *relative.begin() != "..";
}

// Removes what is at `path` and creates it as a folder, refusing to pass
// through or delete along a symbolic link anywhere below `home`.
bool makeFresh(const fs::path& home, const fs::path& path) {
  std::error_code error;
  auto relative = path.lexically_relative(home);
  fs::path at = home;
  for (const auto& component : relative) {
    at /= component;
    struct stat info {};
    if (::lstat(at.c_str(), &info) != 0) break;  // the rest does not exist yet
    if (S_ISLNK(info.st_mode)) return false;
  }
  fs::remove_all(path, error);  // removes links themselves, never their targets
  if (error) return false;
  fs::create_directories(path, error);
  if (error) return false;
  struct stat made {};
  return ::lstat(path.c_str(), &made) == 0 && S_ISDIR(made.st_mode);
}

}  // namespace

VirtualStoreControler::VirtualStoreControler(const fs::path& homeFolder, const std::string& mountPath) {
  auto components = checkedComponents(mountPath);
  if (!components) throw VolumeError("VirtualStoreControler", fmt::format("mount path {}: {}", mountPath, components.error()));
  std::string trimmed = mountPath;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  // Attempts run from -1 to 98, which makes 100 candidates, the last one with the suffix "_98".
  for (int attempt = -1; attempt < kMaxCandidates - 1; ++attempt) {
    auto root = homeFolder / (attempt < 0 ? std::string(".TamberDisk_Store")
                                          : fmt::format(".TamberDisk_Store_{}", attempt));
    // Joined as text, because the path operator "/" would drop the root before an absolute right
    // side. The mount path therefore needs its leading slash, and "/" alone fails for every
    // candidate, since it leaves just the root.
    fs::path candidate(root.string() + trimmed);
    candidate = candidate.lexically_normal();
    if (!strictlyInside(candidate, root)) continue;
    if (makeFresh(homeFolder, candidate)) {
      storePath_ = candidate.string();
      return;
    }
  }
  throw VolumeError("VirtualStoreControler",
                    fmt::format("no store folder could be made for {} in {} ({} candidates)", mountPath,
                                homeFolder.string(), kMaxCandidates));
}

tl::expected<std::string, VolumeError> VirtualStoreControler::getVirtualPath(const std::string& volumePath) const {
  // Decomposing first lets composed and decomposed spellings of a name reach the same local path.
  auto path = unicode::nfd(volumePath);
  auto components = checkedComponents(path);
  if (!components) {
    return tl::unexpected(VolumeError("getVirtualPath", fmt::format("{}: {}", volumePath, components.error())));
  }
  // The volume's root maps to the store folder itself, which the strict test below would refuse.
  if (components->empty()) return storePath_;
  std::string mapped = storePath_;
  for (const auto& component : *components) mapped += "/" + component;
  if (!strictlyInside(mapped, storePath_)) {
    return tl::unexpected(VolumeError("getVirtualPath", fmt::format("{} lies outside the store", volumePath)));
  }
  return mapped;
}

bool VirtualStoreControler::isVirtualPath(const std::string& path) const {
  if (!enable_) return false;
  // Takes the first component: "/a/b" and "/a" both look up "a".
  auto second = path.find('/', 1);
  auto name = path.substr(path.empty() ? 0 : 1, second == std::string::npos ? std::string::npos : second - 1);
  std::lock_guard lock(syncRoot_);
  return topFolders_.count(name) != 0;
}

}  // namespace quarn::disk
