/*
 * Turns the host's completion-based calls into blocking ones for tests, building path walks, text
 * reads and full directory listings from single calls.
 */
#include "platform/fskit/host/test_driver.h"

#include <cerrno>
#include <sstream>

namespace quarn::fskit::host {

Outcome<Entry> TestDriver::walk(const std::string& path, Caller caller) {
  Entry current;
  current.node = kRootNode;
  std::istringstream parts(path);
  std::string part;
  bool any = false;
  while (std::getline(parts, part, '/')) {
    if (part.empty()) continue;
    auto next = lookup(current.node, part, caller);
    // Entries found before a failure are not given back here.
    if (!next) return next;
    current = *next;
    any = true;
  }
  // A path such as "/" has no components, so no lookup ran to fill in the attributes. They are
  // fetched separately, and the root gains no lookup to forget.
  if (!any) {
    auto root = getattr(kRootNode, caller);
    if (!root) return tl::unexpected(root.error());
    current.attributes = *root;
  }
  return current;
}

Outcome<std::string> TestDriver::read(KernelNode node, std::uint64_t offset, std::size_t length) {
  auto data = wait<ReadData>([&](auto done) { host_.read(node, offset, length, done); });
  if (!data) return tl::unexpected(data.error());
  if (!data->buffer) return std::string();
  return std::string(reinterpret_cast<const char*>(data->buffer->bytes()), data->length);
}

Outcome<std::vector<std::string>> TestDriver::list(KernelNode node, Caller caller) {
  auto handle = std::make_shared<DirectoryHandle>();
  std::vector<std::string> names;
  FSDirectoryCookie cookie = FSDirectoryCookieInitial;
  for (;;) {
    auto packer = std::make_shared<FSCollectingDirectoryEntryPacker>(64);
    auto done = wait<Done>([&](auto completion) { host_.readdir(node, handle, cookie, packer, caller, completion); });
    if (!done) return tl::unexpected(done.error());
    // Only an empty batch ends the listing, so even a small directory takes a further call after
    // its last name.
    if (packer->entries().empty()) return names;
    for (const auto& entry : packer->entries()) names.push_back(entry.name.data());
    // The next call resumes after the last entry packed, through the same handle.
    cookie = packer->entries().back().nextCookie;
  }
}

}  // namespace quarn::fskit::host
