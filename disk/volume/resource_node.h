#pragma once
// The node of one volume item: its server properties, where it stands
// (on the server, created here, uploaded), its open local copy, the names of
// a listed folder and the extra attributes set through the volume. Nodes are
// shared by the node cache, open-file handles and the calls that use them,
// on the framework's threads, so every field is read and written under the
// node's own guard; `syncObj()` is the separate lock that the delegate holds
// across an item's content operations.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "disk/volume/upload_task.h"
#include "disk/webdav/webdav_resource.h"
#include "platform/time/clock.h"
#include "platform/usfs/attributes.h"

namespace quarn::disk {

// Where an item stands.
enum class Place : std::int32_t {
  unknown = 0,        // not on the server, or not known
  fromServer = 1,     // read from the server
  createdLocally = 2, // created here, not yet uploaded
  uploaded = 3,       // uploaded by this client
};

class WebDavResourceCache {
public:
  using Children = std::map<std::string, std::string>;  // NFD name -> the server's spelling

  bool serverForbidden() const;
  void setServerForbidden(bool forbidden);
  bool streamActive() const;
  void setStreamActive(bool active);
  Place place() const;
  void setPlace(Place place);
  int fileNode() const;  // -1 when no local copy is open
  void setFileNode(int descriptor);
  // The local copy holds bytes the server does not have yet (written,
  // truncated or created here since the last upload).
  bool unsent() const;
  void setUnsent(bool unsent);
  // A write or truncation of the local copy failed: the copy is not what
  // the program meant and is never uploaded.
  bool broken() const;
  void setBroken(bool broken);
  // The item was removed while open: its copy is not uploaded.
  bool removed() const;
  void setRemoved(bool removed);
  // When the server last told the item's properties (an open asks again
  // once the cache's validity has passed since).
  std::optional<time::Instant> checkedAt() const;
  void setCheckedAt(std::optional<time::Instant> at);

  std::optional<WebDavResource> webDavResource() const;
  // The new resource keeps the extra attributes of the current one: the
  // current values win over the new resource's same keys.
  void setWebDavResource(std::optional<WebDavResource> resource);

  // Children exist only once the folder was listed.
  std::optional<Children> children() const;
  void setChildren(std::optional<Children> children);
  // Nothing happens while the node has no children; a name already there
  // keeps its spelling.
  void insertChilds(const std::vector<std::string>& names);
  void insertChilds(const Children& names);
  void insertChilds(const std::string& name);
  void removeChild(const std::string& name);

  usfs::AttributeDictionary extendAttribute() const;
  void setExtendAttribute(usfs::AttributeDictionary attributes);

  std::shared_ptr<UploadTask> uploadThread() const;
  // A different upload replacing the current one cancels the current one.
  void setUploadThread(std::shared_ptr<UploadTask> upload);

  std::recursive_mutex& syncObj() { return syncObj_; }

private:
  void insertChildLocked(const std::string& name, const std::string& spelling);

  mutable std::mutex guard_;
  bool serverForbidden_ = false;
  bool streamActive_ = false;
  Place place_ = Place::unknown;
  int fileNode_ = -1;
  bool unsent_ = false;
  bool broken_ = false;
  bool removed_ = false;
  std::optional<time::Instant> checkedAt_;
  std::optional<WebDavResource> webDavResource_;
  std::optional<Children> children_;
  usfs::AttributeDictionary extendAttribute_;
  std::shared_ptr<UploadTask> uploadThread_;
  std::recursive_mutex syncObj_;
};

}  // namespace quarn::disk
