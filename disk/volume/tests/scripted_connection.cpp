/*
 * Answers a volume's server requests from an in-memory map of paths to items instead of a network.
 * A request first passes through enter(), directly or by way of failed(), which logs it and may
 * hand back a scripted failure before the tree is looked at; what is left then reads or changes
 * the tree. One mutex guards the tree, the log, the failures and the token counter. It is not
 * recursive, and enter(), failed(), item() and exists() take it themselves, so an operation must
 * call them before it locks for its own work.
 */
#include "disk/volume/tests/scripted_connection.h"

#include <fstream>
#include <sstream>

#include "disk/webdav/url_extension.h"
#include "platform/unicode/unicode.h"

namespace quarn::disk::testing {

namespace {

// A folder's URL may end in "/" (as servers take a collection); the tree
// keys it without.
std::string_view withoutFolderSlash(std::string_view path) {
  // The size check keeps "/" itself, which is a key of the tree; "/a/" becomes "/a".
  if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

// "/a/b" gives "/a". For "/a" the slash is at 0 and a plain substr would give "", which is no key
// of the tree, so the root is answered instead.
std::string parentOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == 0 || slash == std::string::npos) return "/";
  return path.substr(0, slash);
}

// The character after the prefix must be a slash: "/a/b" is below "/a", but "/ab" is not, though
// it starts with the same bytes.
bool atOrBelow(const std::string& key, const std::string& path) {
  return key == path || (key.size() > path.size() && key.compare(0, path.size(), path) == 0 && key[path.size()] == '/');
}

// Fixed times instead of the clock, so runs repeat exactly. The different offsets let a test tell
// a creation date from a modification date, and a seeded item from an uploaded one.
Date someDate(int seconds) { return Date{} + std::chrono::seconds(1700000000 + seconds); }

}  // namespace

ScriptedConnection::ScriptedConnection() { tree_["/"] = Item{true, {}, someDate(0), someDate(0), {}, {}}; }

// Replaces whatever the path held, lock token included, and does not ask for the parent. The path
// must be spelled as the tree keys it, without a trailing slash.
void ScriptedConnection::addFolder(const std::string& path, std::optional<std::string> folderType) {
  std::lock_guard lock(mutex_);
  tree_[path] = Item{true, {}, someDate(1), someDate(2), std::move(folderType), {}};
}

void ScriptedConnection::addFile(const std::string& path, std::string data) {
  std::lock_guard lock(mutex_);
  tree_[path] = Item{false, std::move(data), someDate(3), someDate(4), {}, {}};
}

// Hands out a copy, so the caller can go on reading it after the mutex is released while other
// threads change the tree.
std::optional<ScriptedConnection::Item> ScriptedConnection::item(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto found = tree_.find(path);
  if (found == tree_.end()) return std::nullopt;
  return found->second;
}

// Failures are kept in the order they were added, and the oldest one that matches a request is
// used first.
void ScriptedConnection::failNext(const std::string& method, const std::string& path, DavError error, int times) {
  std::lock_guard lock(mutex_);
  failures_.push_back(Failure{method, path, std::move(error), times});
}

std::vector<std::string> ScriptedConnection::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Compares whole log lines, so the extra part counts too: a move is found as "MOVE /a>/b", not as
// "MOVE /a".
std::size_t ScriptedConnection::count(const std::string& request) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count(requests_.begin(), requests_.end(), request));
}

// Empties the log alone; the tree, the pending failures and the last upload's creation date stay.
void ScriptedConnection::clearRequests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

std::optional<Date> ScriptedConnection::lastUploadCreationDate() const {
  std::lock_guard lock(mutex_);
  return lastCreation_;
}

std::optional<DavError> ScriptedConnection::enter(const std::string& method, const std::string& path,
                                                  const std::string& extra) {
  std::lock_guard lock(mutex_);
  // Logged before the failures are searched, so a request that is made to fail still shows in the
  // log.
  requests_.push_back(method + " " + path + extra);
  for (auto failure = failures_.begin(); failure != failures_.end(); ++failure) {
    // The extra part is not compared: a failure for a MOVE is matched by its source, and one for a
    // PUT by its path whatever the token.
    if (failure->method != method || (!failure->path.empty() && failure->path != path)) continue;
    // Copied before the erase below, which destroys the entry. With times = 2 the first match
    // leaves 1 and keeps the entry, the second leaves 0 and removes it.
    auto error = failure->error;
    if (--failure->times <= 0) failures_.erase(failure);
    return error;
  }
  return std::nullopt;
}

// True means a scripted failure was met and the error is already set, so the operation has just to
// return its own failure value.
bool ScriptedConnection::failed(const std::string& method, const std::string& path, ErrorOut error,
                                const std::string& extra) {
  if (auto failure = enter(method, path, extra)) {
    setError(error, *failure);
    return true;
  }
  return false;
}

bool ScriptedConnection::download(std::string_view path, std::int64_t start, std::int64_t end,
                                  const headers::RangeSink& sink, ErrorOut error) {
  if (failed("GET", std::string(path), error)) return false;
  auto found = item(std::string(path));
  if (!found || found->directory) {
    setError(error, connectError(kErrorNotFound));
    return false;
  }
  auto size = static_cast<std::int64_t>(found->data.size());
  // A negative end, or one past the data, means up to the last byte: for 10 bytes, start 4 and end
  // -1 give end 9, and the sink gets 6 bytes, as both ends are inclusive.
  if (end < 0 || end >= size) end = size - 1;
  if (start > end) return false;
  // Runs on the copy from item() with the mutex free, so the sink may take its time or call this
  // connection again.
  sink(start, found->data.data() + start, static_cast<std::size_t>(end - start + 1));
  return true;
}

// False stands for a scripted failure as well as for a server set up as not being one; the error
// tells them apart.
bool ScriptedConnection::isTamber(std::string_view path, bool, ErrorOut error) {
  if (failed("OPTIONS", std::string(path), error)) return false;
  return tamber;
}

// Touches neither the tree nor the mutex, so it can be called with the lock held, as getFileList()
// does, or without it, as createWebDAVItem() does.
WebDavResource ScriptedConnection::resourceOf(const std::string& path, const Item& item) const {
  WebDavResource resource;
  resource.serverRoot = mountUrlValue;
  resource.relativePath = path;
  resource.contentType = item.directory ? 0 : 1;
  resource.fileSize = static_cast<std::int64_t>(item.data.size());
  resource.fileCreationDate = item.created;
  resource.fileLastModified = item.modified;
  resource.folderType = item.folderType;
  return resource;
}

// There is no error parameter here: a scripted failure or a missing item travels in the resource's
// own error field.
WebDavResource ScriptedConnection::createWebDAVItem(std::string_view path) {
  WebDavResource resource;
  std::string key(path);
  if (auto failure = enter("PROPFIND0", key)) {
    resource.error = failure;
    return resource;
  }
  auto found = item(key);
  if (!found) {
    resource.error = connectError(kErrorNotFound);
    return resource;
  }
  resource = resourceOf(key, *found);
  // Just the exact answer "false" marks the item read-only; an unset or different answer leaves
  // the field at its default.
  if (writableAnswer && *writableAnswer == "false") resource.permissionReadOnly = true;
  return resource;
}

std::optional<FolderListing> ScriptedConnection::getFileList(std::string_view path, ErrorOut error) {
  std::string key(path);
  if (failed("PROPFIND1", key, error)) return std::nullopt;
  std::lock_guard lock(mutex_);
  auto found = tree_.find(key);
  if (found == tree_.end()) {
    setError(error, connectError(kErrorNotFound));
    return std::nullopt;
  }
  FolderListing listing;
  for (const auto& [child, value] : tree_) {
    // Direct children only. The first test is needed for the root, whose parent is "/" again and
    // which would otherwise list itself.
    if (child == key || parentOf(child) != key) continue;
    auto name = child.substr(child.rfind('/') + 1);
    // As a server sends it: percent-encoded.
    listing.names[unicode::nfd(name)] = percentEncodePath(name);
    // The server's write check answers for the listed folder only.
    auto resource = resourceOf(child, value);
    resource.writeCheckKnown = false;
    listing.resources[unicode::nfd(name)] = std::move(resource);
  }
  return listing;
}

std::optional<std::string> ScriptedConnection::checkWritable(std::string_view path, ErrorOut error) {
  if (failed("CHECKWRITABLE", std::string(path), error)) return std::nullopt;
  if (!exists(std::string(path))) {
    setError(error, connectError(kErrorNotFound));
    return std::nullopt;
  }
  // May be empty without an error being set here, which is how a server that gives no answer to
  // the check looks.
  return writableAnswer;
}

std::string ScriptedConnection::getQuotaString(std::string_view path, ErrorOut error) {
  if (failed("QUOTA", std::string(path), error)) return {};
  return quota;
}

bool ScriptedConnection::fileExsits(std::string_view path, ErrorOut error) {
  if (failed("EXISTS", std::string(path), error)) return false;
  if (exists(std::string(path))) return true;
  setError(error, connectError(kErrorNotFound));
  return false;
}

bool ScriptedConnection::fileMakeDirectory(std::string_view path, ErrorOut error) {
  std::string key(path);
  if (failed("MKCOL", key, error)) return false;
  std::lock_guard lock(mutex_);
  // The order decides the code: an existing path answers "already exists", and a missing parent is
  // a conflict.
  if (tree_.count(key)) {
    setError(error, connectError(kErrorAlreadyExists));
    return false;
  }
  if (!tree_.count(parentOf(key))) {
    setError(error, connectError(kErrorConflict));
    return false;
  }
  tree_[key] = Item{true, {}, someDate(5), someDate(5), {}, {}};
  return true;
}

bool ScriptedConnection::fileMoveFrom(std::string_view from, std::string_view to, bool,
                                      const std::vector<LockDiscovery>&, ErrorOut error) {
  // Stripped before logging, so the log, the scripted failures and the tree share one spelling for
  // a folder.
  std::string source(withoutFolderSlash(from)), destination(withoutFolderSlash(to));
  if (failed("MOVE", source, error, ">" + destination)) return false;
  std::lock_guard lock(mutex_);
  if (source == destination) {
    setError(error, connectError(kErrorSamePath));
    return false;
  }
  if (!tree_.count(source)) {
    setError(error, connectError(kErrorNotFound));
    return false;
  }
  if (!tree_.count(parentOf(destination))) {
    setError(error, connectError(kErrorConflict));
    return false;
  }
  // The old destination goes with everything below it, so none of its former children mix with the
  // moved ones.
  for (auto entry = tree_.begin(); entry != tree_.end();) {
    entry = atOrBelow(entry->first, destination) ? tree_.erase(entry) : std::next(entry);
  }
  // Moved entries wait in a map of their own; put straight into the tree, they could be met again
  // by the same loop. From "/a" to "/b", the entry "/a/c" becomes "/b" plus "/c", and "/a" itself
  // becomes "/b".
  std::map<std::string, Item> moved;
  for (auto entry = tree_.begin(); entry != tree_.end();) {
    if (atOrBelow(entry->first, source)) {
      moved[destination + entry->first.substr(source.size())] = entry->second;
      entry = tree_.erase(entry);
    } else {
      ++entry;
    }
  }
  tree_.insert(moved.begin(), moved.end());
  return true;
}

bool ScriptedConnection::fileDelete(std::string_view path, const std::optional<LockDiscovery>& lock, ErrorOut error) {
  std::string key(withoutFolderSlash(path));
  // The token goes into the log but is not compared with the item's own, so a test checks it
  // through requests().
  if (failed("DELETE", key, error, lock ? " " + lock->locktoken : "")) return false;
  std::lock_guard guard(mutex_);
  if (!tree_.count(key)) {
    setError(error, connectError(kErrorNotFound));
    return false;
  }
  for (auto entry = tree_.begin(); entry != tree_.end();) {
    entry = atOrBelow(entry->first, key) ? tree_.erase(entry) : std::next(entry);
  }
  return true;
}

bool ScriptedConnection::fileUpload(const std::string& localPath, std::string_view path,
                                    const std::optional<std::string>& lockToken, std::optional<Date> creationDate,
                                    ErrorOut error) {
  std::string key(path);
  if (failed("PUT", key, error, lockToken ? " " + *lockToken : "")) return false;
  // The local file is read before the mutex is taken, so a slow read does not hold up other
  // threads.
  std::ifstream file(localPath, std::ios::binary);
  std::stringstream bytes;
  bytes << file.rdbuf();
  std::lock_guard lock(mutex_);
  // Recorded before the parent check, so an upload that ends in a conflict leaves its date too;
  // one stopped by a scripted failure does not.
  lastCreation_ = creationDate;
  if (!tree_.count(parentOf(key))) {
    setError(error, connectError(kErrorConflict));
    return false;
  }
  // Overwriting changes the existing entry in place: its lock token stays, and so does its
  // creation date unless the upload brings one.
  auto& stored = tree_[key];
  stored.directory = false;
  stored.data = bytes.str();
  if (creationDate) stored.created = *creationDate;
  stored.modified = someDate(100);
  return true;
}

bool ScriptedConnection::putHeaders(std::string_view path, const HeaderFields&, ErrorOut error) {
  return !failed("PROPPATCH", std::string(path), error);
}

bool ScriptedConnection::fileLock(std::string_view path, int, const std::optional<LockDiscovery>& previous,
                                  std::optional<LockDiscovery>& granted, ErrorOut error) {
  std::string key(path);
  if (failed("LOCK", key, error)) return false;
  std::lock_guard lock(mutex_);
  LockDiscovery discovery;
  discovery.isLock = true;
  discovery.locktype = "write";
  discovery.lockscope = "exclusive";
  discovery.owner = userValue.value_or("");
  // A previous lock is renewed under its own token. Otherwise the counter gives a new one,
  // "opaquelocktoken:t1" first, then "t2", so tests can predict them.
  discovery.locktoken = previous && previous->isLock ? previous->locktoken
                                                     : "opaquelocktoken:t" + std::to_string(nextToken_++);
  // A path not in the tree is granted a lock as well, but nothing keeps the token, so getLock()
  // will not find it.
  if (auto found = tree_.find(key); found != tree_.end()) found->second.lockToken = discovery.locktoken;
  granted = discovery;
  return true;
}

// Always asks for a new token, having no previous lock to pass, and drops the granted details;
// getLock() can read the token back from the item.
bool ScriptedConnection::fileLock(std::string_view path, ErrorOut error) {
  std::optional<LockDiscovery> granted;
  return fileLock(path, 0, std::nullopt, granted, error);
}

std::optional<LockDiscovery> ScriptedConnection::getLock(std::string_view path, ErrorOut error) {
  std::string key(path);
  if (failed("GETLOCK", key, error)) return std::nullopt;
  auto found = item(key);
  // No lock is an empty answer with no error set here, unlike a scripted failure.
  if (!found || !found->lockToken) return std::nullopt;
  LockDiscovery discovery;
  discovery.isLock = true;
  discovery.locktoken = *found->lockToken;
  return discovery;
}

// Succeeds as well when the item holds no lock or is not in the tree.
bool ScriptedConnection::fileUnlock(std::string_view path, const std::optional<LockDiscovery>&, ErrorOut error) {
  std::string key(path);
  if (failed("UNLOCK", key, error)) return false;
  std::lock_guard lock(mutex_);
  if (auto found = tree_.find(key); found != tree_.end()) found->second.lockToken.reset();
  return true;
}

bool ScriptedConnection::fileSetReadOnly(std::string_view path, bool, ErrorOut error) {
  return !failed("ACL", std::string(path), error);
}

std::optional<std::string> ScriptedConnection::fileSetWebPublic(std::string_view path, const WebPublicParameter&, bool,
                                                                bool, ErrorOut error) {
  if (failed("PUBLISH", std::string(path), error)) return std::nullopt;
  // The same key for any path, so a test can compare against a constant.
  return std::string("key0001");
}

bool ScriptedConnection::fileCancelWebPublic(std::string_view path, const std::optional<std::string>&,
                                             ErrorOut error) {
  return !failed("UNPUBLISH", std::string(path), error);
}

std::optional<WebPublicParameter> ScriptedConnection::getWebPublicParameter(std::string_view path, ErrorOut error) {
  if (failed("PUBLICATION", std::string(path), error)) return std::nullopt;
  // Empty either way; the error set by failed() is what separates a failure from an item that is
  // not published.
  return std::nullopt;
}

std::optional<ServerCollectionContainer> ScriptedConnection::getServerDefault(std::string_view path, bool,
                                                                              ErrorOut error) {
  if (failed("DEFAULTS", std::string(path), error)) return std::nullopt;
  return ServerCollectionContainer{};
}

}  // namespace quarn::disk::testing
