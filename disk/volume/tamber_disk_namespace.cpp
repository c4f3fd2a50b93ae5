// The volume's names: lookups, listings, the volume's attributes, folders,
// moves, exchanges and removals.

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "disk/volume/tamber_disk.h"
#include "disk/webdav/common_utils.h"
#include "platform/unicode/unicode.h"

namespace quarn::disk {

namespace {

// Keeps the trailing slash, so a name can be appended directly: "/a/b.txt" gives "/a/", and a path
// without a slash gives an empty string.
std::string folderOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The longest prefix of `name` of at most `limit` bytes that ends on a
// character boundary of its UTF-8 text.
std::string cutUtf8(const std::string& name, std::size_t limit) {
  if (name.size() <= limit) return name;
  // `name[end]` is in range, since the name is longer than `limit` here. Continuation bytes have
  // the form 10xxxxxx, so the loop steps back until the first byte left out starts a character.
  // Example: "aé" is 3 bytes; with a limit of 2 the byte at 2 is a continuation byte, `end` drops
  // to 1, and the result is "a".
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return name.substr(0, end);
}

// 11 bytes of ASCII, which an exchange appends both to the temporary name on the server and to the
// scratch name of a local copy. The server name is cut by this length first, so that the result
// still fits the name limit.
constexpr std::string_view kExchangeSuffix = "_tambertemp";

// A listing's names as the children of its folder: normalised name -> the
// name as the server stores it (decoded from the answer's href).
WebDavResourceCache::Children spellings(const FileList& listed) {
  WebDavResourceCache::Children children;
  for (const auto& [key, sent] : listed) {
    // A segment that can't be decoded falls back to the normalised key, so the entry stays in the
    // listing instead of vanishing from it.
    auto decoded = decodePathSegment(sent);
    children.emplace(key, decoded ? *decoded : key);
  }
  return children;
}

}  // namespace

// ----- lookup

usfs::CallbackResult<usfs::AttributeDictionary> TamberDisk::attributesOfItemAtPath(const std::string& path,
                                                                                   const usfs::FileHandle& userData) {
  // Answers from a cached node where it can and asks the server otherwise, then brings the
  // parent's cached listing into line with the result. A refused path ends here, before any turn
  // is taken or request sent.
  if (auto refused = refusal(path)) return usfs::posixFailure(*refused);
  auto key = unicode::nfd(path);
  std::optional<usfs::CallbackFailure> failure;
  std::optional<usfs::AttributeDictionary> answer;
  {
    // Lookups of one path wait for each other here, so a second one finds the node that the first
    // one stored. The block closes before the parent's turn is taken below, so this method doesn't
    // hold both turns at once.
    Turn turn(*accessCol_, key);
    auto node = metaDataCache_->get(key);
    // An open file's handle carries its own node. Using it when the cache has none keeps the state
    // of a running write, and a successful lookup puts that same node back into the cache.
    if (!node && userData) node = static_cast<UserData*>(userData.get())->webDavResouceCache;
    bool fresh = !node;
    if (fresh) node = std::make_shared<WebDavResourceCache>();
    // A remembered refusal or absence is answered without a request. A fresh node skips both tests
    // because nothing is known about it yet, and an active stream overrides `Place::unknown`,
    // since the file then exists at least as a local copy.
    if (!fresh && node->serverForbidden()) {
      failure = usfs::CallbackFailure::posix(EACCES);
    } else if (!fresh && node->place() == Place::unknown && !node->streamActive()) {
      // An absent name that can't be written is reported as read-only rather than missing, the
      // same distinction that `translate` is given for a server's "not found" below.
      failure = usfs::CallbackFailure::posix(isCannotWrite(path) ? EROFS : ENOENT);
    } else {
      auto resource = node->webDavResource();
      if (!resource) {
        auto spelled = serverPath(path);
        auto fetched = DAVConnection_->createWebDAVItem(spelled);
        // A "not found" may only mean that the server stores the name in another normal form. The
        // second request is made only when a newly read parent listing changes the spelling, so a
        // name that is really missing isn't asked for twice in the same form.
        if (fetched.error && fetched.error->domain != kPOSIXErrorDomain && fetched.error->code == kErrorNotFound &&
            learnSpellings(path) && serverPath(path) != spelled) {
          fetched = DAVConnection_->createWebDAVItem(serverPath(path));
        }
        if (fetched.error) {
          const auto& error = *fetched.error;
          TDCommonUtils::outputLog(error);
          bool notFound = error.domain != kPOSIXErrorDomain && error.code == kErrorNotFound;
          auto translation = translate(ErrorColumn::lookup, error, notFound && isCannotWrite(path));
          // `reset` keeps an emptied node in the cache as a known absence, so the next lookup is
          // answered above without a request. `dropped` forgets the node altogether, so the next
          // lookup asks the server again.
          if (translation.fate == NodeFate::reset) {
            node->setWebDavResource(std::nullopt);
            node->setChildren(std::nullopt);
            node->setPlace(Place::unknown);
            metaDataCache_->insertMetaData(key, node);
          } else if (translation.fate == NodeFate::dropped) {
            metaDataCache_->removeMetaData(key);
          }
          // With no POSIX code to report, the method leaves at once and the parent's listing is
          // not touched.
          if (!translation.posixCode) return tl::unexpected(usfs::CallbackFailure::withoutError());
          failure = usfs::CallbackFailure::posix(*translation.posixCode);
        } else {
          node->setWebDavResource(std::move(fetched));
          node->setPlace(Place::fromServer);
          node->setCheckedAt(environment_.clock->now());
          // `fetched` has been moved into the node, so the resource must be read back from there.
          resource = node->webDavResource();
        }
      }
      if (!failure) {
        metaDataCache_->insertMetaData(key, node);
        // A lookup of the root also records its folder type for `quotaPath`. An empty string means
        // "read, but has no type", which differs from the unset optional that makes `quotaPath`
        // fetch the root.
        if (path == "/") {
          std::lock_guard lock(stateGuard_);
          topFolderType_ = resource->folderType.value_or("");
        }
        answer = resource->fileInfomation();
        // What the framework sees of a file being written is the local copy.
        if (node->streamActive()) answer->insert_or_assign(std::string(usfs::kFileSize), resource->fileSize);
      }
    }
  }
  if (failure) {
    if (path != "/") {
      if (auto parent = parentNode(path)) parent->removeChild(TDCommonUtils::lastPathComponent(path));
    }
    return tl::unexpected(*failure);
  }
  if (path != "/") {
    auto parentPath = TDCommonUtils::getParentName(path);
    // Only a parent that is already cached gets the name; no node is created for it here.
    Turn parentTurn(*accessCol_, unicode::nfd(parentPath));
    if (auto parent = cachedNode(parentPath)) parent->insertChilds(TDCommonUtils::lastPathComponent(path));
  }
  return *answer;
}

// Answers from memory alone and sends no request. An empty result means "not known here", not
// "doesn't exist": refused, forbidden and absent paths all give it, and the caller has to use the
// full lookup to tell them apart.
std::optional<usfs::AttributeDictionary> TamberDisk::knownAttributesOfItemAtPath(const std::string& path) {
  if (refusal(path)) return std::nullopt;
  // Without the path's turn, which a long upload may hold: a file being
  // written or uploaded is left to the lookup, which waits for it.
  auto node = metaDataCache_->get(unicode::nfd(path));
  if (!node || node->serverForbidden() || node->place() == Place::unknown) return std::nullopt;
  if (node->streamActive() || node->uploadThread()) return std::nullopt;
  auto resource = node->webDavResource();
  if (!resource) return std::nullopt;
  return resource->fileInfomation();
}

// Reads the parent's listing to find out how the server spells its names. True means that a
// listing was newly stored, so `serverPath` is worth asking again; false means that nothing
// changed, be it for a plain ASCII name, an uncached parent, a listing already held or a failed
// request.
bool TamberDisk::learnSpellings(const std::string& path) {
  // Only a name beyond ASCII can be stored in another normal form.
  auto name = TDCommonUtils::lastPathComponent(path);
  if (std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) return false;
  auto parentPath = TDCommonUtils::getParentName(path);
  auto parent = cachedNode(parentPath);
  if (!parent || parent->children()) return false;
  std::optional<DavError> error;
  auto listed = DAVConnection_->getFileList(serverPath(parentPath), &error);
  if (!listed) return false;
  parent->setChildren(adoptListing(unicode::nfd(parentPath), *listed));
  return true;
}

// Turns one folder listing into cached nodes for its entries, so that later lookups of them need
// no request of their own, and returns the names for the folder's own node. `key` is the folder's
// normalised path.
WebDavResourceCache::Children TamberDisk::adoptListing(const std::string& key, const FolderListing& listing) {
  // The root already ends in a slash: "/" with "a" gives "/a", while "/docs" with "a" gives
  // "/docs/a".
  const std::string prefix = key == "/" ? key : key + "/";
  for (const auto& [name, resource] : listing.resources) {
    auto node = std::make_shared<WebDavResourceCache>();
    node->setWebDavResource(resource);
    node->setPlace(Place::fromServer);
    node->setCheckedAt(environment_.clock->now());
    // A node already in the cache wins over the listing. It may belong to an open or uploading
    // file, whose state a replacement would lose.
    metaDataCache_->insertMetaDataIfAbsent(prefix + name, std::move(node));
  }
  return spellings(listing.names);
}

// ----- listing

usfs::CallbackResult<std::vector<std::string>> TamberDisk::contentsOfDirectoryAtPath(const std::string& path) {
  // The folder's turn is held across the request, so parallel listings of one folder don't each
  // read it from the server: the later one finds the children that the first one set on the cached
  // node.
  auto key = unicode::nfd(path);
  Turn turn(*accessCol_, key);
  auto node = metaDataCache_->get(key);
  if (!node) node = std::make_shared<WebDavResourceCache>();
  // One entry per name (the keys are normalised), spelled as the server
  // stores it.
  auto names = [](const WebDavResourceCache::Children& children) {
    std::vector<std::string> list;
    for (const auto& [name, spelling] : children) list.push_back(spelling);
    return list;
  };
  // An empty map is a known empty folder and is answered here; only an unset optional leads to a
  // request.
  if (auto children = node->children()) return names(*children);
  std::optional<DavError> error;
  auto listed = DAVConnection_->getFileList(serverPath(path), &error);
  if (!listed) {
    if (!error) error = connectError(kErrorUnknown);
    // Codes are compared only outside the POSIX domain, because the same number there would be an
    // errno and not a server's answer.
    if (error->domain != kPOSIXErrorDomain && error->code == kErrorNotFound) node->setPlace(Place::unknown);
    if (error->domain != kPOSIXErrorDomain && error->code == kErrorForbidden) node->setServerForbidden(true);
    return fail(ErrorColumn::listing, *error);
  }
  auto children = adoptListing(key, *listed);
  node->setChildren(children);
  return names(children);
}

// ----- volume attributes

std::string TamberDisk::quotaPath(const std::string& path) {
  // Chooses the path whose quota stands for the whole volume. Any path but the root is used as it
  // is; for the root the choice depends on the type of its folder and on the path last accessed.
  if (path != "/") return path;
  std::optional<std::string> folderType;
  std::string lastAccess;
  {
    // Both values are copied under the lock, which is then released, so that the request below
    // doesn't block other users of this state.
    std::lock_guard lock(stateGuard_);
    folderType = topFolderType_;
    lastAccess = lastAccessFilepath_;
  }
  if (!folderType) {
    auto node = cachedNode("/");
    if (!node || !node->webDavResource()) {
      node = std::make_shared<WebDavResourceCache>();
      auto fetched = DAVConnection_->createWebDAVItem("/");
      if (fetched.error) {
        if (fetched.error->code == kErrorForbidden) node->setServerForbidden(true);
        node->setPlace(Place::unknown);
      } else {
        node->setWebDavResource(std::move(fetched));
        node->setPlace(Place::fromServer);
      }
      // The node is stored after a failure too, marked as unknown or forbidden, so lookups of the
      // root see the outcome.
      metaDataCache_->insertMetaData("/", node);
    }
    auto resource = node->webDavResource();
    // A root that could not be read leaves the type unknown for next time.
    folderType = resource ? resource->folderType.value_or("") : std::string();
    if (resource) {
      std::lock_guard lock(stateGuard_);
      topFolderType_ = folderType;
    }
  }
  auto parent = TDCommonUtils::getParentName(lastAccess);
  if (*folderType == "root") {
    // A parent of at least two characters names something below the root, as "/" alone is one
    // character. Without such a path the choice falls to the connection's primary folder, then to
    // the user's name.
    if (parent.size() >= 2) return TDCommonUtils::partPath(parent, 2);
    auto primary = DAVConnection_->primary();
    if (primary && !primary->empty()) return "/" + *primary;
    return "/" + DAVConnection_->user().value_or("");
  }
  if (*folderType == "primary") {
    if (lastAccess.size() >= 2) return TDCommonUtils::partPath(TDCommonUtils::partPath(parent, 1), 1);
    return "/" + DAVConnection_->user().value_or("");
  }
  return "/";
}

usfs::CallbackResult<usfs::AttributeDictionary> TamberDisk::attributesOfFileSystemForPath(const std::string& path) {
  auto quota = quotaPath(path);
  // The cache is keyed by the path chosen above, so different paths that lead to the same quota
  // path share one entry.
  auto info = sysInfoCache_->getInfo(quota);
  if (!info) {
    Turn turn(*accessCol_, unicode::nfd(path));
    std::optional<DavError> error;
    auto answer = DAVConnection_->getQuotaString(quota, &error);
    bool getable = false;
    std::int64_t used = 0, all = 0;
    if (!error && !answer.empty()) {
      // The answer starts with "used/all", and anything after a second slash is ignored:
      // "30/100/5" gives used 30 and all 100.
      auto slash = answer.find('/');
      if (slash != std::string::npos) {
        try {
          used = std::stoll(answer.substr(0, slash));
          auto rest = answer.substr(slash + 1);
          all = std::stoll(rest.substr(0, rest.find('/')));
          getable = true;
          // Keeps the free size from going negative: "120/100" becomes used 100 of 100, which
          // leaves 0 free.
          if (used > all) used = all;
        } catch (const std::exception&) {  // not numbers: the quota is unknown
          getable = false;
        }
      }
    }
    info = FileSystemInfo::make(*environment_.clock, getable, used, all);
    // Stored before the error is looked at, so a failed or unreadable answer is remembered as
    // well. A call that finds such an entry returns empty attributes without a request.
    sysInfoCache_->setInfo(quota, *info);
    if (error) {
      TDCommonUtils::outputLog(error);
      if (error->domain == kPOSIXErrorDomain) return usfs::posixFailure(static_cast<int>(error->code));
      // Rejected credentials take the volume down. Server errors other than this one fall through
      // and give empty attributes, so an unknown quota alone doesn't fail the call.
      if (error->code == kErrorUnauthorized) {
        unmountOnAuthError();
        return usfs::posixFailure(EHOSTDOWN);
      }
    }
  }
  usfs::AttributeDictionary attributes;
  if (info->getable) {
    attributes[std::string(usfs::kFileSystemSize)] = info->allSize;
    attributes[std::string(usfs::kFileSystemFreeSize)] = info->allSize - info->usedSize;
    attributes[std::string(usfs::kVolumeSupportsExtendedDatesKey)] = true;
    attributes[std::string(usfs::kVolumeMaxFilenameLengthKey)] = static_cast<std::int64_t>(kMaxNameLength);
  }
  return attributes;
}

// ----- folders

usfs::CallbackResult<void> TamberDisk::createDirectoryAtPath(const std::string& path,
                                                             const usfs::AttributeDictionary& attributes) {
  // A name no server item can have costs no write check.
  if (nameTooLong(path)) return usfs::posixFailure(ENAMETOOLONG);
  if (isCannotWrite(path)) return usfs::posixFailure(EROFS);
  // The turn is held until the new node is stored, so a lookup that waits for this path finds the
  // folder and not an earlier absence.
  auto key = unicode::nfd(path);
  Turn turn(*accessCol_, key);
  std::optional<DavError> error;
  bool made = DAVConnection_->fileMakeDirectory(serverPath(path), &error);
  if (auto local = localPath(path)) {
    std::error_code ignored;
    std::filesystem::create_directories(*local, ignored);
  }
  if (!made) return fail(ErrorColumn::createDirectory, error.value_or(connectError(kErrorUnknown)));
  auto node = std::make_shared<WebDavResourceCache>();
  auto resource = WebDavResource::createNewFileIsDirectory(true);
  resource.extendAttrs = attributes;
  node->setWebDavResource(std::move(resource));
  node->setServerForbidden(false);
  node->setPlace(Place::fromServer);
  // An empty folder: its listing is known.
  node->setChildren(WebDavResourceCache::Children{});
  metaDataCache_->insertMetaData(key, node);
  // Keeps a parent listing that is already cached up to date, so the folder shows up without the
  // parent being read again.
  if (auto parent = parentNode(path)) parent->insertChilds(TDCommonUtils::lastPathComponent(path));
  return {};
}

// ----- moves

usfs::CallbackResult<void> TamberDisk::moveItemAtPath(const std::string& source, const std::string& destination,
                                                      std::uint64_t options) {
  // The destination is checked before `moveItemImpl` takes any turn.
  if (options & usfs::kMoveOptionNoReplace) {
    std::optional<DavError> error;
    if (DAVConnection_->fileExsits(serverPath(destination), &error)) return usfs::posixFailure(EEXIST);
  }
  // An exchange keeps both items: nothing is removed afterwards.
  if (options & usfs::kMoveOptionExchange) return exchangeDataImpl(source, destination);
  return moveItemImpl(source, destination);
}

usfs::CallbackResult<void> TamberDisk::moveItemImpl(const std::string& source, const std::string& destination) {
  auto from = unicode::nfd(source);
  auto to = unicode::nfd(destination);
  // The comparison uses normalised names, so a rename that changes only the Unicode normal form
  // counts as moving an item onto itself and is rejected.
  if (from == to) return usfs::posixFailure(EINVAL);
  if (nameTooLong(destination)) return usfs::posixFailure(ENAMETOOLONG);
  if (isCannotWrite(source) || isCannotWrite(destination)) return usfs::posixFailure(EROFS);
  Turn sourceTurn(*accessCol_, from);
  Turn destinationTurn(*accessCol_, to);
  metaDataCache_->setMoveLock(from);
  std::vector<LockDiscovery> tokens;
  // Locks held by this volume come first; the lock recorded in the cached resource serves only
  // when there is none. The destination's own lock is added below, because the move also changes
  // what stands there.
  if (auto held = lockCtr_->getDiscovery(source)) {
    tokens.push_back(*held);
  } else if (auto node = metaDataCache_->get(from)) {
    if (auto resource = node->webDavResource(); resource && resource->lockDiscovery) {
      tokens.push_back(*resource->lockDiscovery);
    }
  }
  if (auto held = lockCtr_->getDiscovery(destination)) tokens.push_back(*held);
  auto moved = metaDataCache_->get(from);
  // `contentType` 0 marks a folder. An item without a cached resource is sent without the slash.
  auto resource = moved ? moved->webDavResource() : std::nullopt;
  // A folder's URLs end in "/": some servers move a collection only so.
  const char* folderEnd = resource && resource->contentType == 0 ? "/" : "";
  std::optional<DavError> error;
  if (!DAVConnection_->fileMoveFrom(serverPath(source) + folderEnd, serverPath(destination) + folderEnd, true, tokens,
                                    &error)) {
    return fail(ErrorColumn::move, error.value_or(connectError(kErrorUnknown)));
  }
  auto localFrom = localPath(source);
  auto localTo = localPath(destination);
  if (localFrom && localTo) {
    std::error_code failed;
    // The local copy follows only after the server has accepted the move, so a refused move leaves
    // it where it was. The `error_code` overloads are used so that a disk error can't throw after
    // the server's side is done.
    if (std::filesystem::exists(*localFrom, failed)) {
      std::filesystem::create_directories(std::filesystem::path(*localTo).parent_path(), failed);
      std::filesystem::rename(*localFrom, *localTo, failed);
      // The content is fetched from the server again when next read.
      if (failed) std::filesystem::remove_all(*localFrom, failed);
    }
  }
  // Last, so that the caches change only for a move that really took place.
  moveSubItem(source, destination);
  return {};
}

// Brings the cached listings, nodes and contents into line with a finished move. The caller still
// holds the turns of both items; this adds the turn of the destination's parent for the update of
// the listings.
void TamberDisk::moveSubItem(const std::string& source, const std::string& destination) {
  {
    auto destinationParent = TDCommonUtils::getParentName(destination);
    Turn parentTurn(*accessCol_, unicode::nfd(destinationParent));
    if (auto parent = parentNode(source)) parent->removeChild(TDCommonUtils::lastPathComponent(source));
    if (auto parent = cachedNode(destinationParent))
      parent->insertChilds(TDCommonUtils::lastPathComponent(destination));
  }
  auto from = unicode::nfd(source);
  auto to = unicode::nfd(destination);
  // What stood at the destination was replaced.
  metaDataCache_->removeMetaDataStopUpload(to, false);
  // The old entries at `to` must go before the renames below, or they would still occupy the key
  // that the moved entries take over.
  cacheCtr_->remove(to);
  metaDataCache_->renameFrom(from, to);
  cacheCtr_->renameFrom(from, to);
}

// ----- exchanges

usfs::CallbackResult<void> TamberDisk::exchangeDataOfItemAtPath(const std::string& path,
                                                                const std::string& otherPath) {
  return exchangeDataImpl(path, otherPath);
}

usfs::CallbackResult<void> TamberDisk::exchangeDataImpl(const std::string& path, const std::string& otherPath) {
  // Word files are refused up front, before any request is made.
  if (isWordFile(path) || isWordFile(otherPath)) return usfs::posixFailure(ENOSYS);
  // Gives true or false for an item whose presence is settled, and a failure for any error other
  // than "not found". Without this, a lost connection would look like a missing item and turn the
  // exchange into a plain move.
  auto onServer = [&](const std::string& item) -> usfs::CallbackResult<bool> {
    std::optional<DavError> error;
    if (DAVConnection_->fileExsits(serverPath(item), &error)) return true;
    if (!error || (error->domain != kPOSIXErrorDomain && error->code == kErrorNotFound)) return false;
    return fail(ErrorColumn::move, *error);
  };
  auto first = onServer(path);
  if (!first) return tl::unexpected(first.error());
  auto second = onServer(otherPath);
  if (!second) return tl::unexpected(second.error());
  // With neither item on the server, at least one has to be a local creation. With just one there,
  // the exchange comes down to moving it to the other name.
  if (!*first && !*second) return exchangeLocalCopies(path, otherPath);
  if (!*first) return moveItemImpl(otherPath, path);
  if (!*second) return moveItemImpl(path, otherPath);

  auto name = TDCommonUtils::lastPathComponent(path);
  // The original name is shortened by the suffix's 11 bytes first; otherwise a name near the limit
  // would fail the length check in `moveItemImpl`. The temporary item stays in the folder of
  // `path`.
  auto temporary = folderOf(path) + cutUtf8(name, kMaxNameLength - kExchangeSuffix.size()) + std::string(kExchangeSuffix);
  // Three moves make the exchange. With A at `path` and B at `otherPath`: A goes to the temporary
  // name, B goes to `path`, and A goes to `otherPath`. If the first fails, nothing has moved and
  // there is nothing to undo.
  if (auto moved = moveItemImpl(path, temporary); !moved) return moved;
  if (auto moved = moveItemImpl(otherPath, path); !moved) {
    (void)moveItemImpl(temporary, path);
    return moved;
  }
  // At this point B stands at `path`. The undo has to send B back to `otherPath` first, to free
  // `path` for A. The caller gets the error of the failed step, not that of the undo.
  if (auto moved = moveItemImpl(temporary, otherPath); !moved) {
    (void)moveItemImpl(path, otherPath);
    (void)moveItemImpl(temporary, path);
    return moved;
  }
  return {};
}

// Exchanges two items of which neither is on the server: the local files swap places first, then
// the cached nodes. No request is sent.
usfs::CallbackResult<void> TamberDisk::exchangeLocalCopies(const std::string& path, const std::string& otherPath) {
  auto key = unicode::nfd(path);
  auto otherKey = unicode::nfd(otherPath);
  if (key == otherKey) return {};
  // Turns in one order whichever way round the exchange is asked.
  Turn firstTurn(*accessCol_, std::min(key, otherKey));
  Turn secondTurn(*accessCol_, std::max(key, otherKey));
  auto node = metaDataCache_->get(key);
  auto otherNode = metaDataCache_->get(otherKey);
  auto localOnly = [](const Node& item) { return item && item->place() == Place::createdLocally; };
  // One locally created item is enough; the other may have no node or file at all, and then the
  // exchange works as a move.
  if (!localOnly(node) && !localOnly(otherNode)) return usfs::posixFailure(ENOENT);
  auto local = localPath(path);
  auto otherLocal = localPath(otherPath);
  if (!local || !otherLocal) return usfs::posixFailure(EINVAL);
  std::error_code failed;
  std::filesystem::path scratch = *local + std::string(kExchangeSuffix);
  bool had = std::filesystem::exists(*local, failed);
  bool otherHad = std::filesystem::exists(*otherLocal, failed);
  // The scratch name frees `path` for the other copy. A side without a file skips its step: if
  // only `otherPath` has one, it is renamed to `path` and the last step does nothing.
  if (had) std::filesystem::rename(*local, scratch, failed);
  if (!failed && otherHad) {
    std::filesystem::create_directories(std::filesystem::path(*local).parent_path(), failed);
    std::filesystem::rename(*otherLocal, *local, failed);
  }
  if (!failed && had) {
    std::filesystem::create_directories(std::filesystem::path(*otherLocal).parent_path(), failed);
    std::filesystem::rename(scratch, *otherLocal, failed);
  }
  // Leaves before the nodes are swapped, so the cache isn't changed when a rename has failed.
  if (failed) return usfs::posixFailure(failed.value());
  // The nodes follow their copies.
  if (otherNode) metaDataCache_->insertMetaData(key, otherNode); else metaDataCache_->removeMetaData(key);
  if (node) metaDataCache_->insertMetaData(otherKey, node); else metaDataCache_->removeMetaData(otherKey);
  cacheCtr_->remove(key);
  cacheCtr_->remove(otherKey);
  return {};
}

// ----- removals

usfs::CallbackResult<void> TamberDisk::removeItemAtPath(const std::string& path) { return removeImpl(path, false); }

usfs::CallbackResult<void> TamberDisk::removeDirectoryAtPath(const std::string& path) {
  return removeImpl(path, true);
}

// Serves both files and folders: checks that a folder is empty, deletes the local copy and the
// server's item, and then clears the caches.
usfs::CallbackResult<void> TamberDisk::removeImpl(const std::string& path, bool directory) {
  if (isCannotWrite(path)) return usfs::posixFailure(EROFS);
  auto key = unicode::nfd(path);
  Turn turn(*accessCol_, key);
  auto node = metaDataCache_->get(key);
  // An item that is known to be absent or was only created locally has nothing to delete on the
  // server, so both the emptiness check and the DELETE are left out.
  bool skipRequest = node && (node->place() == Place::unknown || node->place() == Place::createdLocally);
  // An open handle of the item releases it without an upload.
  if (node && !directory) node->setRemoved(true);
  if (directory && !skipRequest) {
    // A DELETE of a folder removes its whole tree: a folder with entries
    // stays, as rmdir expects.
    auto children = node ? node->children() : std::nullopt;
    // An unknown listing has to be read first; guessing "empty" could delete a full folder. A
    // folder that the server doesn't find passes as having no entries, while any other reported
    // error stops the removal.
    if (!children) {
      std::optional<DavError> error;
      auto listed = DAVConnection_->getFileList(serverPath(path), &error);
      if (listed) {
        children = adoptListing(key, *listed);
      } else if (error && !(error->domain != kPOSIXErrorDomain && error->code == kErrorNotFound)) {
        return fail(ErrorColumn::remove, *error);
      }
    }
    if (children && !children->empty()) return usfs::posixFailure(ENOTEMPTY);
  }
  if (auto local = localPath(path)) {
    std::error_code ignored;
    std::filesystem::remove_all(*local, ignored);
  }
  if (!skipRequest) {
    std::optional<DavError> error;
    // A folder's URL ends in "/": some servers delete a collection only so.
    if (!DAVConnection_->fileDelete(serverPath(path) + (directory ? "/" : ""), lockCtr_->getDiscovery(path), &error)) {
      auto failure = error.value_or(connectError(kErrorUnknown));
      auto translation = translate(ErrorColumn::remove, failure);
      // An error for which `translate` gives no POSIX code doesn't count as a failure of the
      // removal, and the caches are cleared as after a success.
      if (translation.posixCode) return fail(ErrorColumn::remove, failure);
    }
  }
  removeSubItem(path);
  return {};
}

// Takes the item out of its parent's cached listing, then out of the content cache and the node
// cache, so that no later answer comes from what was stored for it.
void TamberDisk::removeSubItem(const std::string& path) {
  if (auto parent = parentNode(path)) parent->removeChild(TDCommonUtils::lastPathComponent(path));
  auto key = unicode::nfd(path);
  cacheCtr_->remove(key);
  metaDataCache_->removeMetaDataFromDelete(key, true);
}

}  // namespace quarn::disk
