/*
 * Translates volume paths to NFD keys and keeps running uploads in step with what happens to their
 * nodes: removal or deletion cancels them, a rename redirects them. A move is expected to call
 * setMoveLock() first and renameFrom() afterwards, which lifts the mark again.
 */
#include "disk/volume/metadata_cache.h"

#include "platform/unicode/unicode.h"

namespace quarn::disk {

// The size is compared first, so the index of the separator is in range.
bool isAtOrBelow(const std::string& key, const std::string& path) {
  if (key == path) return true;
  return key.size() > path.size() && key.compare(0, path.size(), path) == 0 && key[path.size()] == '/';
}

MetaDataCache::MetaDataCache(const time::Clock& clock)
    : cache_(clock, kValidTime, [](const WebDavResourceCache& node) { return node.uploadThread() != nullptr; }) {}

MetaDataCache::Node MetaDataCache::insertMetaData(const std::string& path, Node node) {
  std::lock_guard lock(metasync_);
  return cache_.insert(unicode::nfd(path), std::move(node));
}

// Lookup and insertion share one hold of `metasync_`, so no other insertion through this class
// comes between them.
MetaDataCache::Node MetaDataCache::insertMetaDataIfAbsent(const std::string& path, Node node) {
  std::lock_guard lock(metasync_);
  auto key = unicode::nfd(path);
  if (auto held = cache_.get(key)) return held;
  return cache_.insert(key, std::move(node));
}

MetaDataCache::Node MetaDataCache::get(const std::string& path) { return cache_.get(unicode::nfd(path)); }

// The node is fetched before the removal because its upload can be reached only through it.
void MetaDataCache::removeMetaDataStopUpload(const std::string& path, bool stopUpload) {
  auto key = unicode::nfd(path);
  Node node;
  if (stopUpload) node = cache_.get(key);
  cache_.remove(key);
  if (node) {
    if (auto upload = node->uploadThread()) upload->uploadCancel();
  }
}

void MetaDataCache::removeMetaDataFromDelete(const std::string& path, bool fromDelete) {
  std::lock_guard lock(metasync_);
  auto base = unicode::nfd(path);
  for (const auto& key : cache_.KeySet()) {
    if (!isAtOrBelow(key, base)) continue;
    auto node = cache_.get(key);
    if (node) {
      if (auto upload = node->uploadThread()) upload->uploadCancel();
    }
    if (!fromDelete) {
      cache_.remove(key);
      continue;
    }
    // A key whose node has expired gets a fresh one, so it too reads as absent.
    if (!node) node = std::make_shared<WebDavResourceCache>();
    node->setWebDavResource(std::nullopt);
    node->setChildren(std::nullopt);
    node->setPlace(Place::unknown);
    cache_.insert(key, node);
  }
}

void MetaDataCache::renameFrom(const std::string& from, const std::string& to) {
  std::lock_guard lock(metasync_);
  auto oldBase = unicode::nfd(from);
  auto newBase = unicode::nfd(to);
  for (const auto& key : cache_.KeySet()) {
    if (!isAtOrBelow(key, oldBase)) continue;
    // Renaming "/a" to "/b" turns "/a/c" into "/b" plus "/c".
    auto newKey = newBase + key.substr(oldBase.size());
    auto node = cache_.get(key);
    if (!node) {
      cache_.remove(newKey);
      continue;
    }
    node->setExtendAttribute({});
    cache_.insert(newKey, node);
    cache_.remove(key);
    if (auto upload = node->uploadThread()) {
      // The new destination is set before the mark is lifted, so an upload waiting for the move
      // continues with the new path.
      upload->setDestPath(newKey);
      upload->setMoveLock(false);
    }
  }
}

void MetaDataCache::setMoveLock(const std::string& path) {
  std::lock_guard lock(metasync_);
  auto base = unicode::nfd(path);
  for (const auto& key : cache_.KeySet()) {
    if (!isAtOrBelow(key, base)) continue;
    if (auto node = cache_.get(key)) {
      if (auto upload = node->uploadThread()) upload->setMoveLock(true);
    }
  }
}

}  // namespace quarn::disk
