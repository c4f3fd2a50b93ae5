#pragma once
// The record of a WebDAV lock as the server describes it (DAV:lockdiscovery),
// read from LOCK and PROPFIND answers. The connection hands it out and sends
// its token with conditional requests; the resource model reads it from an
// item's properties; the lock controller keeps one per locked path.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "disk/webdav/dav_error.h"
#include "disk/webdav/xml_walk.h"

namespace quarn::disk {

struct LockDiscovery {
  bool isLock = false;
  std::string locktype;   // "write"
  std::string lockscope;  // "exclusive" or "shared"
  std::string depth;
  std::string owner;      // compared with the connection's login name
  std::string timeOut;    // as the server sends it, "Second-300"
  std::string locktoken;  // the opaque lock token URI
  // The server's private access and share modes, filled by the resource model.
  std::int64_t lockFileAccess = 0;
  std::int64_t lockFileShare = 0;

  // The last DAV:activelock below `node`; none when there is none.
  static std::optional<LockDiscovery> createFromXmlNode(const VQXMLDomNode& node);
  // The first "lockdiscovery" element of a LOCK answer.
  static std::optional<LockDiscovery> createFromXmlFromLockbody(std::string_view body, ErrorOut error);
  // response/propstat/prop/lockdiscovery of a PROPFIND answer.
  static std::optional<LockDiscovery> createFromXmlFromPropfindbody(std::string_view body, ErrorOut error);
};

// A further lock record that the system offers and does not use.
class LockInfo {
public:
  LockInfo(std::string path, std::int32_t lockScope, std::uint32_t processID);

  bool serverLock() const { return serverLock_; }
  void setServerLock(bool on);
  bool lockedAnotherServer() const { return lockedAnotherServer_; }
  void setLockedAnotherServer(bool on);
  std::int32_t count() const { return count_; }
  void add() { ++count_; }
  void reduce() {
    if (count_ > 0) --count_;
  }
  void marge(LockInfo& other);
  std::uint32_t processID() const { return processID_; }
  std::int32_t lockScope() const { return lockScope_; }
  const std::string& path() const { return path_; }
  const std::optional<LockDiscovery>& lockDiscovery() const { return lockDiscovery_; }
  void setLockDiscovery(std::optional<LockDiscovery> lock) { lockDiscovery_ = std::move(lock); }

private:
  bool serverLock_ = false;
  bool lockedAnotherServer_ = false;
  std::int32_t count_ = 0;
  std::uint32_t processID_;
  std::int32_t lockScope_;
  std::string path_;
  std::optional<LockDiscovery> lockDiscovery_;
};

}  // namespace quarn::disk
