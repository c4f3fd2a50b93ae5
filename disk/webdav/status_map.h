#pragma once
// Turning an HTTP status into the connection's error codes. Each operation
// has its own table: the statuses that mean success, the statuses it maps
// (with or without the status line as "OUTPUT") and what every other status
// becomes.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "disk/webdav/common_utils.h"
#include "disk/webdav/dav_error.h"

namespace quarn::disk {

struct StatusRule {
  int status;
  std::int64_t code;
  bool withStatusLine;
};

struct StatusTable {
  std::vector<int> success;
  std::vector<StatusRule> rules;
  std::int64_t otherCode = kErrorUnexpectedStatus;
  bool otherWithStatusLine = true;
  // A 403 carrying "X-OV-REFUSAL-EXTENSION" is refused for the file's
  // extension: code 18 with every response header as user info, except the
  // cookies and credentials among them.
  bool refusalExtension = false;

  bool isSuccess(long status) const;
};

// What the operation's caller needs of a response to map it.
struct StatusInput {
  long status = 0;  // 0: no answer
  std::optional<std::string> statusLine;
  HeaderFields headers;  // every response header, for the refusal case
};

// No value for a success status.
std::optional<DavError> mapStatus(const StatusTable& table, const StatusInput& response);

namespace status_tables {
extern const StatusTable rangedGet;
extern const StatusTable download;
extern const StatusTable put;
extern const StatusTable move;
extern const StatusTable copy;
extern const StatusTable remove;  // DELETE
extern const StatusTable mkcol;
extern const StatusTable lock;
extern const StatusTable unlock;
extern const StatusTable proppatch;
extern const StatusTable acl;
extern const StatusTable namedProperties;
extern const StatusTable allProperties;  // also the listing's PROPFIND
extern const StatusTable collectionProperties;
extern const StatusTable exists;
extern const StatusTable digestHead;
extern const StatusTable report;
extern const StatusTable head;
extern const StatusTable post;
extern const StatusTable serverCheck;  // statuses other than 200, 401 and 407
}  // namespace status_tables

}  // namespace quarn::disk
