// Locks, property writes, the read-only switch and publications.
#include <fmt/format.h>

#include "disk/webdav/request_headers.h"
#include "disk/webdav/retry.h"
#include "disk/webdav/webdav_connect.h"

namespace quarn::disk {
namespace {

// Reads the number after the first space: "HTTP/1.1 423 Locked" gives 423, because atoi stops at
// the next space. A line without a space or without a number there gives 0, which failingPropstat
// counts as a failure.
int statusOfLine(std::string_view line) {
  auto space = line.find(' ');
  return space == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(space + 1)).c_str());
}

// The first propstat of a multistatus answer whose status is not a success.
std::optional<StatusInput> failingPropstat(const VQXMLDomNode& root) {
  for (const auto* response : root.findName("response")) {
    for (const auto* propstat : response->findName("propstat")) {
      const auto* status = propstat->findFirstName("status");
      // A propstat without a readable status says nothing about its properties, so it is passed
      // over and not counted as refused.
      if (!status || !status->elementValue()) continue;
      int code = statusOfLine(*status->elementValue());
      if (code < 200 || code > 299) return StatusInput{code, *status->elementValue(), {}};
    }
  }
  return std::nullopt;
}

}  // namespace

// Refreshes the previous lock when one is given and otherwise requests a new one. A grant counts
// only if the lock in the answer belongs to this user; lockDiscovery can be filled even when the
// result is false, so go by the result.
bool TDWebDAVConnect::fileLock(std::string_view path, int timeout, bool shared, std::int64_t lockFileAccess,
                               std::int64_t lockFileShare, const std::optional<LockDiscovery>& previous,
                               std::optional<LockDiscovery>& lockDiscovery, ErrorOut error) {
  // A -1 is derived from shared: an exclusive lock gets access 3 and share 0, a shared one gets 1
  // and 1. The LOCK request carries only shared; these two numbers go out in the property write
  // for older servers.
  std::int64_t access = lockFileAccess == -1 ? (shared ? 1 : 3) : lockFileAccess;
  std::int64_t share = lockFileShare == -1 ? (shared ? 1 : 0) : lockFileShare;
  auto url = urlOf(path);
  VQWDCmdLock command(url, coninfo_);
  // A timeout of 600 is sent as Second-600; 0 or less sends no header, and the server chooses the
  // duration.
  if (timeout >= 1) command.setRequestHeader("Timeout", fmt::format("Second-{}", timeout));
  command.setRequestHeader("Depth", "0");
  auto me = user().value_or("");
  // WebDAV refreshes a lock when LOCK names its token in If and has no body; a body would ask for
  // a new lock instead.
  if (previous) {
    command.setRequestHeader("If", headers::taggedLock(url, previous->locktoken));
    command.requestBody.clear();
  } else {
    command.requestBody = bodies::lockInfo(shared, me);
  }
  // Passes nullopt as the previous lock, so the nested call cannot reach requestNew again and the
  // recursion ends after one level.
  auto requestNew = [&] {
    return fileLock(path, timeout, shared, lockFileAccess, lockFileShare, std::nullopt, lockDiscovery, error);
  };
  // Kept local so that a failed refresh leaves no error with the caller when the new request then
  // succeeds.
  std::optional<DavError> failure;
  bool granted = run(command, status_tables::lock, &failure);
  if (!granted) {
    // Status 412 means that the If condition failed, so the old token is no longer valid and a new
    // lock is worth requesting. Other failures are final.
    if (previous && command.statusCode() == 412) return requestNew();
    if (failure) setError(error, std::move(*failure));
    return false;
  }
  std::optional<DavError> parseError;
  lockDiscovery = LockDiscovery::createFromXmlFromLockbody(command.responseBody, &parseError);
  if (parseError && error) {
    *error = std::move(parseError);
    return false;
  }
  // A server that keeps no owner (an empty one) granted this request's lock.
  if (lockDiscovery && lockDiscovery->owner.empty()) lockDiscovery->owner = me;
  if (lockDiscovery && lockDiscovery->owner == me) {
    auto version = tamberVersion();
    if (version && !TDCommonUtils::versionCheck(*version, std::string("4"), std::nullopt)) {
      // Older storage servers learn of the lock through its private
      // properties; any other server would only keep them after the unlock.
      std::optional<DavError> writeError;
      PropertyUpdates props{{"readonly", "2"},
                            {"lockaccess", fmt::format("{}", access)},
                            {"lockshare", fmt::format("{}", share)}};
      // The path is locked by now, so the write must carry the new token or the server would
      // refuse it.
      putProperties(path, props, tamberNamespace(), {{"If", headers::taggedLock(url, lockDiscovery->locktoken)}},
                    &writeError);
      // Not found is tolerated and any other failure fails the call. The lock is already granted
      // at that point, and lockDiscovery still holds the token needed to release it.
      if (writeError && writeError->code != kErrorNotFound) {
        setError(error, std::move(*writeError));
        return false;
      }
    }
    return true;
  }
  // The answer names another owner, so the refreshed lock is not ours; one new request decides
  // whether the path can still be locked.
  if (previous) {
    if (requestNew()) return true;
    setError(error, connectError(kErrorLockedByOther));
    return false;
  }
  setError(error, connectError(kErrorLockedByOther));
  return false;
}

bool TDWebDAVConnect::fileLock(std::string_view path, ErrorOut error) {
  std::optional<LockDiscovery> lock;
  return fileLock(path, 0, std::nullopt, lock, error);
}

std::optional<LockDiscovery> TDWebDAVConnect::getLock(std::string_view path, ErrorOut error) {
  std::optional<DavError> failure;
  auto command = getItemProperty(path, {"lockdiscovery"}, {std::string(kDavNamespace)}, {}, &failure);
  if (failure || !command) {
    if (failure) setError(error, std::move(*failure));
    return std::nullopt;
  }
  return LockDiscovery::createFromXmlFromPropfindbody(command->responseBody, error);
}

bool TDWebDAVConnect::fileUnlock(std::string_view path, const std::optional<LockDiscovery>& given, ErrorOut error) {
  // The lookup gets no ErrorOut, so its failure is reported as not locked. A lock from the caller
  // saves this request.
  auto lock = given ? given : getLock(path, nullptr);
  if (!lock) {
    setError(error, connectError(kErrorNotLocked));
    return false;
  }
  // Checked before anything is sent, for a given lock as well as a fetched one. fileLock fills in
  // an empty owner, so a lock it granted passes here while the user stays the same.
  if (lock->owner != user().value_or("")) {
    setError(error, connectError(kErrorLockedByOther));
    return false;
  }
  VQWDCmdUnlock command(urlOf(path), coninfo_);
  // The Lock-Token header wants the token in angle brackets, so locktoken itself must be stored
  // without them.
  command.lockToken = fmt::format("<{}>", lock->locktoken);
  return run(command, status_tables::unlock, error);
}

std::unique_ptr<VQWDCmdPropPatch> TDWebDAVConnect::putProperties(std::string_view path, const PropertyUpdates& props,
                                                                 std::string_view ns, const HeaderFields& headers,
                                                                 bool sendAsCDATA,
                                                                 const std::optional<LockDiscovery>& lock,
                                                                 ErrorOut error) {
  // Each attempt builds its own command, so no header or answer of a failed attempt carries over
  // into the next.
  return withRetries(kRetryOnTransient, error, [&](ErrorOut attemptError) {
    return putPropertiesInternal(path, props, ns, headers, sendAsCDATA, lock, attemptError);
  });
}

std::unique_ptr<VQWDCmdPropPatch> TDWebDAVConnect::putPropertiesInternal(
    std::string_view path, const PropertyUpdates& props, std::string_view ns, const HeaderFields& headers,
    bool sendAsCDATA, const std::optional<LockDiscovery>& lock, ErrorOut error) {
  auto command = std::make_unique<VQWDCmdPropPatch>(urlOf(path), coninfo_);
  // Replaces the command's header fields as a whole, so it has to come before the If header is
  // added, which it would otherwise wipe out.
  command->requestHeader = headers;
  if (lock) command->setRequestHeader("If", headers::taggedLock(command->remoteURL, lock->locktoken));
  command->requestBody = bodies::propertyUpdate(props, ns, sendAsCDATA);
  std::optional<DavError> failure;
  if (!run(*command, status_tables::proppatch, &failure)) {
    if (failure) setError(error, std::move(*failure));
    return command->statusCode() == 0 ? std::move(command) : nullptr;
  }
  // Status 207 passes run as a success although the properties inside may have been refused, so
  // the body decides: one propstat with 403 fails the whole write, even beside others with 200.
  if (command->statusCode() == 207) {
    // A multistatus answer reports each property: one refused is a failure.
    VQXMLDomParser parser;
    if (!parser.parse(command->responseBody)) {
      setError(error, connectError(kErrorXMLParse, kReaderParseFailure));
      return nullptr;
    }
    if (auto refused = failingPropstat(*parser.rootElement())) {
      // The result is dereferenced unchecked, so the proppatch table must yield an error for every
      // code outside 200 to 299, including the 0 of an unreadable status line.
      setError(error, *mapStatus(status_tables::proppatch, *refused));
      return nullptr;
    }
  }
  return command;
}

bool TDWebDAVConnect::removeProperty(std::string_view path, const std::string& name, std::string_view ns,
                                     ErrorOut error) {
  return putProperties(path, {{name, std::nullopt}}, ns, {}, error) != nullptr;
}

bool TDWebDAVConnect::setFileExpire(std::string_view path, Date expire, ErrorOut error) {
  if (!isTamberOfVersion("1.21", error)) return false;
  putProperties(path, {{"expire", TDCommonUtils::getTodayZeroTimeString(expire)}}, tamberNamespace(),
                {{"X-OV-FILEEXPIRE", ""}}, error);
  return true;
}

bool TDWebDAVConnect::fileSetReadOnly(std::string_view path, bool setReadOnly, ErrorOut error) {
  if (!isTamberOfVersion("2.13", nullptr)) return false;
  VQWDCmdAcl command(urlOf(path), coninfo_);
  // The header name alone tells the server whether to set or cancel; the body is the same for
  // both.
  command.setRequestHeader(setReadOnly ? "X-OV-SET-READONLY" : "X-OV-CANCEL-READONLY", "");
  command.requestBody = bodies::acl();
  return run(command, status_tables::acl, error);
}

std::optional<std::string> TDWebDAVConnect::fileSetWebPublic(std::string_view path,
                                                             const WebPublicParameter& parameter, bool isChange,
                                                             bool isDelivery, ErrorOut error) {
  if (!isTamberOfVersion("2.13", error)) return std::string();
  HeaderFields headers{{isChange ? "X-OV-CHANGE-PUBLIC" : "X-OV-SET-PUBLIC", ""}};
  std::optional<DavError> failure;
  auto command = putProperties(path, parameter.publicationProperties(isDelivery), tamberNamespace(), headers, &failure);
  if (failure || !command) {
    if (failure) setError(error, std::move(*failure));
    return std::nullopt;
  }
  auto header = command->responseHeader();
  // The server returns the publication key in a response header with the same name as the request
  // header. HTTP field names ignore case, hence the lookup. A key K on host H gives H/public/K.
  auto key = TDCommonUtils::getObjectFromDictionaryIgnoreCase(header->fields, "X-OV-SET-PUBLIC");
  return fmt::format("{}/public/{}", publicHost().value_or(""), key ? *key : std::string());
}

bool TDWebDAVConnect::fileCancelWebPublic(std::string_view path, const std::optional<std::string>& address,
                                          ErrorOut error) {
  // The address is tested first, so a missing or empty one ends the call before the version check
  // and without an error being set.
  if (!address || address->empty() || !isTamberOfVersion("2.13", error)) return false;
  putProperties(path, {{"publicaddress", *address}}, WebPublicParameter::getXmlNamespace("publicaddress"),
                {{"X-OV-CANCEL-PUBLIC", ""}}, error);
  return true;
}

std::optional<WebPublicParameter> TDWebDAVConnect::getWebPublicParameter(std::string_view path, ErrorOut error) {
  std::optional<DavError> failure;
  auto command =
      getItemProperty(path, WebPublicParameter::getProperties(), WebPublicParameter::getNamespaces(), {}, &failure);
  if (failure || !command) {
    if (failure) setError(error, std::move(*failure));
    return std::nullopt;
  }
  // A successful status does not guarantee a readable body, so a parse failure is reported as an
  // error of its own.
  VQXMLDomParser parser;
  if (!parser.parse(command->responseBody)) {
    setError(error, connectError(kErrorXMLParse, kReaderParseFailure));
    return std::nullopt;
  }
  return WebPublicParameter::createFromXML(parser);
}

}  // namespace quarn::disk
