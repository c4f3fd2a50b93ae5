#pragma once
// The volume's cache of item nodes, keyed by volume path in canonical
// decomposition (NFD) and valid 3 s from their last storing: the framework's
// bursts of lookups cost one request per item. A node that carries an upload
// is kept whatever its age. Deleting or renaming a folder acts on every key
// at or below it ("/a" and "/a/..." but never "/ab").

#include <memory>
#include <mutex>
#include <string>

#include "disk/volume/expiry_cache.h"
#include "disk/volume/resource_node.h"

namespace quarn::disk {

class MetaDataCache {
public:
  using Node = std::shared_ptr<WebDavResourceCache>;
  static constexpr auto kValidTime = std::chrono::seconds(3);

  explicit MetaDataCache(const time::Clock& clock);

  Node insertMetaData(const std::string& path, Node node);
  // Stores the node unless the path holds a live one, which it answers:
  // what a listing learnt never replaces what a call keeps (a file being
  // written, an item created here, a deletion just made).
  Node insertMetaDataIfAbsent(const std::string& path, Node node);
  Node getMetaData(const std::string& path) { return get(path); }
  Node get(const std::string& path);
  void removeMetaData(const std::string& path) { removeMetaDataStopUpload(path, true); }
  // Removes the key; with `stopUpload` a node's upload is cancelled.
  void removeMetaDataStopUpload(const std::string& path, bool stopUpload);
  // With `fromDelete` every key at or below the path becomes an absent node
  // (no resource, no children, place unknown) for the validity, so deleted
  // items read as absent; without it those keys are removed.
  void removeMetaDataFromDelete(const std::string& path, bool fromDelete);
  // Re-keys every node at or below `from` under `to`; a node that is no
  // longer alive leaves the new key empty.
  void renameFrom(const std::string& from, const std::string& to);
  // Marks the uploads at or below the path as waiting for a move.
  void setMoveLock(const std::string& path);

  void dispose() { cache_.dispose(); }
  ExpiryCacheGeneric<WebDavResourceCache>& store() { return cache_; }

private:
  std::recursive_mutex metasync_;
  ExpiryCacheGeneric<WebDavResourceCache> cache_;
};

// Whether `key` is `path` or lies below it; both in NFD.
bool isAtOrBelow(const std::string& key, const std::string& path);

}  // namespace quarn::disk
