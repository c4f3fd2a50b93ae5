/*
 * Holds the state of one volume item behind the node's guard. The getters return by value, so a
 * caller works on a snapshot that later changes do not touch. Each call locks on its own: a getter
 * followed by a setter is not one atomic step, and code that needs several fields to agree must
 * keep other threads out by its own means. The guard is not recursive, so a method that holds it
 * must not call another public method that takes it.
 */
#include "disk/volume/resource_node.h"

#include "platform/unicode/unicode.h"

namespace quarn::disk {

bool WebDavResourceCache::serverForbidden() const {
  std::lock_guard lock(guard_);
  return serverForbidden_;
}
void WebDavResourceCache::setServerForbidden(bool forbidden) {
  std::lock_guard lock(guard_);
  serverForbidden_ = forbidden;
}
bool WebDavResourceCache::streamActive() const {
  std::lock_guard lock(guard_);
  return streamActive_;
}
void WebDavResourceCache::setStreamActive(bool active) {
  std::lock_guard lock(guard_);
  streamActive_ = active;
}
Place WebDavResourceCache::place() const {
  std::lock_guard lock(guard_);
  return place_;
}
void WebDavResourceCache::setPlace(Place place) {
  std::lock_guard lock(guard_);
  place_ = place;
}
int WebDavResourceCache::fileNode() const {
  std::lock_guard lock(guard_);
  return fileNode_;
}
void WebDavResourceCache::setFileNode(int descriptor) {
  std::lock_guard lock(guard_);
  fileNode_ = descriptor;
}
bool WebDavResourceCache::unsent() const {
  std::lock_guard lock(guard_);
  return unsent_;
}
void WebDavResourceCache::setUnsent(bool unsent) {
  std::lock_guard lock(guard_);
  unsent_ = unsent;
}
bool WebDavResourceCache::broken() const {
  std::lock_guard lock(guard_);
  return broken_;
}
void WebDavResourceCache::setBroken(bool broken) {
  std::lock_guard lock(guard_);
  broken_ = broken;
}
bool WebDavResourceCache::removed() const {
  std::lock_guard lock(guard_);
  return removed_;
}
void WebDavResourceCache::setRemoved(bool removed) {
  std::lock_guard lock(guard_);
  removed_ = removed;
}
std::optional<time::Instant> WebDavResourceCache::checkedAt() const {
  std::lock_guard lock(guard_);
  return checkedAt_;
}
void WebDavResourceCache::setCheckedAt(std::optional<time::Instant> at) {
  std::lock_guard lock(guard_);
  checkedAt_ = at;
}

std::optional<WebDavResource> WebDavResourceCache::webDavResource() const {
  std::lock_guard lock(guard_);
  return webDavResource_;
}

// Passing nothing drops the current resource together with its extra attributes, so a resource set
// after that has none to take over.
void WebDavResourceCache::setWebDavResource(std::optional<WebDavResource> resource) {
  std::lock_guard lock(guard_);
  if (resource && webDavResource_ && webDavResource_->extendAttrs) {
    const auto& current = *webDavResource_->extendAttrs;
    if (resource->extendAttrs) {
      // With a=1 in the current resource and a=2, b=3 in the new one, the node ends up with a=1,
      // b=3.
      for (const auto& [key, value] : current) (*resource->extendAttrs)[key] = value;
    } else {
      resource->extendAttrs = current;
    }
  }
  webDavResource_ = std::move(resource);
}

// Nothing means the folder was not listed; an empty map is a listing without names. Callers must
// keep the two apart.
std::optional<WebDavResourceCache::Children> WebDavResourceCache::children() const {
  std::lock_guard lock(guard_);
  return children_;
}
void WebDavResourceCache::setChildren(std::optional<Children> children) {
  std::lock_guard lock(guard_);
  children_ = std::move(children);
}

// Needs the guard held and `children_` present: the callers check both, as the optional is
// dereferenced here unchecked.
void WebDavResourceCache::insertChildLocked(const std::string& name, const std::string& spelling) {
  // A spelling already known (the server's, from a listing) stays.
  children_->emplace(unicode::nfd(name), spelling);
}

void WebDavResourceCache::insertChilds(const std::vector<std::string>& names) {
  std::lock_guard lock(guard_);
  if (!children_) return;
  for (const auto& name : names) insertChildLocked(name, name);
}
void WebDavResourceCache::insertChilds(const Children& names) {
  std::lock_guard lock(guard_);
  if (!children_) return;
  for (const auto& [name, spelling] : names) insertChildLocked(name, spelling);
}
void WebDavResourceCache::insertChilds(const std::string& name) {
  std::lock_guard lock(guard_);
  if (!children_) return;
  insertChildLocked(name, name);
}
// The key is normalized as on insertion, so a composed "é" also removes an entry that was added
// decomposed.
void WebDavResourceCache::removeChild(const std::string& name) {
  std::lock_guard lock(guard_);
  if (children_) children_->erase(unicode::nfd(name));
}

usfs::AttributeDictionary WebDavResourceCache::extendAttribute() const {
  std::lock_guard lock(guard_);
  return extendAttribute_;
}
void WebDavResourceCache::setExtendAttribute(usfs::AttributeDictionary attributes) {
  std::lock_guard lock(guard_);
  extendAttribute_ = std::move(attributes);
}

std::shared_ptr<UploadTask> WebDavResourceCache::uploadThread() const {
  std::lock_guard lock(guard_);
  return uploadThread_;
}

// Passing null clears the task and cancels the one that was there.
void WebDavResourceCache::setUploadThread(std::shared_ptr<UploadTask> upload) {
  std::shared_ptr<UploadTask> replaced;
  {
    std::lock_guard lock(guard_);
    // Setting the same task again must not cancel it, hence the comparison. `replaced` keeps the
    // old task alive until its cancel call below has returned.
    if (uploadThread_ != upload) replaced = std::exchange(uploadThread_, std::move(upload));
  }
  // Cancelled outside the guard: an upload may look at its node.
  if (replaced) replaced->uploadCancel();
}

}  // namespace quarn::disk
