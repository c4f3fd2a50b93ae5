/*
 * Runs WebDAV requests as command objects over VQHttpConnection. A command's execute creates a
 * connection, makes the command its delegate, lets makeRequest set the headers and lets connect
 * open the stream with the body. The connection's callbacks then store the response or an error
 * and end the command through fireCompleted, which calls the handler once. Subclasses step in at
 * execute for preparation, at makeRequest for headers and at connect for the body. Since connect
 * also runs again after an authentication challenge, it must be repeatable.
 */
#include "disk/webdav/commands.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <mutex>

#include <fmt/format.h>

#include "disk/webdav/internal_conf.h"
#include "disk/webdav/request_bodies.h"
#include "disk/webdav/request_headers.h"

namespace quarn::disk {
namespace {

// Guards applicationVersion, which may be set while commands on other threads build their
// User-Agent.
std::mutex versionMutex;
std::string applicationVersion = "1.0";
// Guards both test settings below, which apply to the whole process.
std::mutex testTimeoutMutex;
std::optional<double> testTimeout;
std::optional<quarn::time::Duration> testInspection;

DavError commandError(std::int64_t code, UserInfo info = {}) {
  return DavError{std::string(kCommandErrorDomain), code, std::move(info)};
}

bool isSuccess(int status) { return status >= 200 && status <= 299; }

// Carries the target's own failure text under kOutputKey, or an empty text when it has none.
DavError downloadTargetError(const DownloadTarget& target) {
  return commandError(kCommandDownloadTargetFailed, {{std::string(kOutputKey), target.failure().value_or("")}});
}

}  // namespace

// The text is built under the lock and returned by value. It ends in "/1.0" until
// setApplicationVersion is called.
std::string userAgent() {
  std::lock_guard lock(versionMutex);
  return fmt::format("{}/{}", "Tamber-Disk(Mac)", applicationVersion);
}

void setApplicationVersion(std::string version) {
  std::lock_guard lock(versionMutex);
  applicationVersion = std::move(version);
}

// The timeout is read at each timeout() call, but the inspection interval only in execute, so set
// it before the command starts. Passing none for both brings the normal values back.
void setCommandTimeoutForTesting(std::optional<double> seconds, std::optional<quarn::time::Duration> inspection) {
  std::lock_guard lock(testTimeoutMutex);
  testTimeout = seconds;
  testInspection = inspection;
}

VQWDCmd::VQWDCmd(std::string url, std::shared_ptr<VQHttpConnectInfo> info)
    : remoteURL(urlWithoutUserInfo(url)), connectInfo(std::move(info)) {
  // Later code dereferences connectInfo unchecked, so a missing one is replaced by a default.
  if (!connectInfo) connectInfo = std::make_shared<VQHttpConnectInfo>();
}

VQWDCmd::~VQWDCmd() {
  // A lingering connection outlives its command: it must not call back.
  if (connection_) connection_->setDelegate(nullptr);
}

// Setting a handler also re-arms the command: an end that was already reported no longer blocks
// the next one.
void VQWDCmd::setCompleteEventHandler(std::function<void()> handler) {
  completeEventHandler_ = std::move(handler);
  executedHandler_ = false;
}

// Replaces a field in place or appends it. Names are compared with their case, so "Range" and
// "range" would become two entries.
void VQWDCmd::setRequestHeader(std::string name, std::string value) {
  for (auto& [key, old] : requestHeader) {
    if (key == name) {
      old = std::move(value);
      return;
    }
  }
  requestHeader.emplace_back(std::move(name), std::move(value));
}

bool VQWDCmd::execute() {
  connection_ = VQHttpConnection::create(connectInfo);
  if (!connection_) {
    error = commandError(kCommandRequestFailed);
    return false;
  }
  {
    std::lock_guard lock(sentBytes_->mutex);
    // The probe's shared record holds the connection weakly, so a probe that is kept does not keep
    // the connection alive.
    sentBytes_->connection = connection_;
  }
  // The delegate is set before the stream opens, so that no callback is missed.
  connection_->setDelegate(this);
  {
    std::lock_guard lock(testTimeoutMutex);
    if (testInspection) connection_->setInspectionInterval(*testInspection);
  }
  if (!makeRequest()) return false;
  return connect();
}

// Captures the shared record instead of the command, so the probe can be called after the command
// is gone; it then answers none once the connection has gone too. The record's mutex is released
// before the connection is asked.
std::function<std::optional<std::uint64_t>()> VQWDCmd::sentBytesProbe() const {
  return [sent = sentBytes_]() -> std::optional<std::uint64_t> {
    std::shared_ptr<VQHttpConnection> connection;
    {
      std::lock_guard lock(sent->mutex);
      connection = sent->connection.lock();
    }
    if (!connection) return std::nullopt;
    return connection->processedRequestBodyBytes();
  };
}

// Copies requestHeader to the connection, so fields added with setRequestHeader after this point
// do not reach the running request. The fixed fields are set after the creator's own.
bool VQWDCmd::makeRequest() {
  if (!connection_->makeRequestWithURL(remoteURL, protocol())) return false;
  for (const auto& [name, value] : requestHeader) connection_->setHeaderField(name, value);
  connection_->setHeaderField("User-Agent", userAgent());
  connection_->setHeaderField("Cookie", connectInfo->cookieValue(remoteURL));
  connection_->setHeaderField("X-OV-Device-ID", OVInternalConf::deviceID());
  return true;
}

bool VQWDCmd::connect() { return connection_->openStream(); }

// Ends the command even when it was never started. If it had already ended, fail keeps the earlier
// result and the handler is not called again.
bool VQWDCmd::cancel() {
  if (connection_) connection_->closeStream(false, false);
  fail(commandError(kCommandRequestFailed));
  return true;
}

// None unless a test value is set. The overrides ask this first, so a test value of 0.5 wins over
// their own 20 or 10 seconds.
std::optional<double> VQWDCmd::timeout() {
  std::lock_guard lock(testTimeoutMutex);
  return testTimeout;
}

std::optional<double> VQWDCmdPropFind::timeout() {
  auto forTesting = VQWDCmd::timeout();
  return forTesting ? forTesting : 20.0;
}

std::optional<double> VQWDCmdOptions::timeout() {
  auto forTesting = VQWDCmd::timeout();
  return forTesting ? forTesting : 10.0;
}

// Reads the status live from the connection, because response_ is filled only when the command
// ends and body bytes arrive before that. 0 means no header yet.
long VQWDCmd::streamStatus() {
  auto header = connection_ ? connection_->responseHeader() : std::nullopt;
  return header ? header->statusCode : 0;
}

void VQWDCmd::connectionDidReceiveResponse(VQHttpConnection&, const ResponseHeader& header) {
  // Stored before the handler runs, since the handler reads the response.
  response_ = header;
  fireCompleted();
}

int VQWDCmd::statusCode() const {
  const auto& header = responseHeader();
  return header ? header->statusCode : 0;
}

void VQWDCmd::fireCompleted() {
  // A command ends once, whatever reports its end afterwards.
  if (executedHandler_) return;
  // Marked before the call, so a handler that cancels or fails the command does not run a second
  // time.
  executedHandler_ = true;
  if (completeEventHandler_) completeEventHandler_();
}

void VQWDCmd::fireError() { fireCompleted(); }

// The first result stands: a cancel after a complete answer leaves `error` as it was.
void VQWDCmd::fail(DavError failure) {
  if (!executedHandler_) error = std::move(failure);
  fireError();
}

void VQWDCmd::connectionDidReceiveAuthenticationChallenge(VQHttpConnection& connection,
                                                          const HttpAuthChallenge& challenge, bool isProxy) {
  auto settings = connectInfo->settings();
  HttpCredentials credentials = isProxy ? HttpCredentials{settings.proxyUsername, settings.proxyPassword, true}
                                        : HttpCredentials{settings.username, settings.password, false};
  // The challenge's own body is not part of the answer.
  onChallengeAnswered();
  // The credentials must be in place before the stream is reopened. connect is virtual, so a
  // subclass sends its body again with the second attempt. If either step fails, the command ends
  // here, as no further callback would end it.
  if (!connection.setAuthentication(challenge, credentials) || !connect()) fail(commandError(kCommandRequestFailed));
}

// Sets both the response and the error, so statusCode still tells a refusal such as 401 from a
// broken connection.
void VQWDCmd::connectionDidFailToPassAuthenticationChallenge(VQHttpConnection& connection,
                                                             const std::optional<HttpAuthChallenge>&) {
  // The server's refusal is the answer the creator reads.
  response_ = connection.responseHeader();
  fail(commandError(kCommandRequestFailed));
}

void VQWDCmd::connectionDidFailToEstablish(VQHttpConnection&) { fail(commandError(kCommandRequestFailed)); }

void VQWDCmd::interruptedConnection(VQHttpConnection& connection) {
  // The engine's user info travels along, so a certificate refusal survives.
  UserInfo info = connection.error() ? connection.error()->userInfo : UserInfo{};
  fail(commandError(kCommandRequestFailed, std::move(info)));
}

bool VQWDCmdRequestBase::connect() {
  // The bodies are XML; some servers refuse a body of no stated type (415).
  bool typed = std::any_of(requestHeader.begin(), requestHeader.end(),
                           [](const auto& field) { return strcasecmp(field.first.c_str(), "Content-Type") == 0; });
  // Set on the connection and not in requestHeader, so the creator's list stays as it was given. A
  // Content-Type of the creator's own wins in whatever case it is spelled.
  if (!requestBody.empty() && !typed) connection_->setHeaderField("Content-Type", "application/xml; charset=utf-8");
  return connection_->openStreamWithRequestBodyData(requestBody);
}

VQWDCmdPropFind::VQWDCmdPropFind(std::string url, std::shared_ptr<VQHttpConnectInfo> info)
    : VQWDCmdRequestBase(std::move(url), std::move(info)) {
  requestBody = bodies::defaultPropfind();
}

bool VQWDCmdPropFind::makeRequest() {
  if (!VQWDCmdRequestBase::makeRequest()) return false;
  // Without a Depth field, WebDAV servers take a PROPFIND as infinitely deep, so leave `depth`
  // unset only when that is meant.
  if (depth) connection_->setHeaderField("Depth", std::to_string(*depth));
  return true;
}

bool VQWDCmdUnlock::makeRequest() {
  if (!VQWDCmdRequestBase::makeRequest()) return false;
  // Sent exactly as stored: lockToken must already include the angle brackets that this header
  // requires.
  connection_->setHeaderField("Lock-Token", lockToken);
  return true;
}

bool VQWDCmdTransfer::makeRequest() {
  if (!VQWDCmdBase::makeRequest()) return false;
  // The URL text is already percent-encoded; a ":" in its path is encoded
  // as well, the way servers expect it in this header.
  auto scheme = destinationURL.find("://");
  auto pathStart = scheme == std::string::npos ? 0 : destinationURL.find('/', scheme + 3);
  std::string destination = destinationURL;
  if (pathStart != std::string::npos) {
    std::string path;
    for (char c : destinationURL.substr(pathStart)) path += c == ':' ? std::string("%3A") : std::string(1, c);
    destination = destinationURL.substr(0, pathStart) + path;
  }
  connection_->setHeaderField("Destination", destination);
  return true;
}

VQWDCmdUploadBase::VQWDCmdUploadBase(std::string url, std::shared_ptr<VQHttpConnectInfo> info)
    : VQWDCmdBase(std::move(url), std::move(info)) {
  // -1 means no resume. 0 is different: it counts as a resume from the start and sends the resume
  // fields.
  sentBytes = -1;
}

// Settles contentLength_ and the length and range headers before connect opens the stream. A body
// in memory takes precedence over a file; with neither, it returns false without setting an error.
bool VQWDCmdUploadBase::readyForStream() {
  if (requestBody) {
    contentLength_ = static_cast<std::int64_t>(requestBody->size());
  } else if (filePath) {
    struct stat info {};
    if (::stat(filePath->c_str(), &info) != 0) {
      // The command did not start: the creator learns it from execute.
      error = commandError(kCommandUploadSourceFailed);
      return false;
    }
    // The length comes from the creator's fileLength; the stat above only shows that the file can
    // be reached.
    contentLength_ = fileLength;
  } else {
    return false;
  }
  // Tested first because a Content-Range cannot describe zero bytes: its last position would be
  // -1.
  if (contentLength_ == 0) {
    connection_->setHeaderField("Content-Length", std::string("0"));
  } else if (part) {
    // A part takes precedence over sentBytes, and its range is the creator's own.
    if (part->resumable) connection_->setHeaderField("X-OV-ENABLE-RESUME", "");
    connection_->setHeaderField("Content-Range", headers::contentRange(part->first, part->last, part->total));
  } else if (sentBytes >= 0) {
    // A resumed upload: the body continues at `sentBytes`.
    if (sentBytes > contentLength_) return false;
    connection_->setHeaderField("X-OV-ENABLE-RESUME", "");
    // The last position is inclusive: with 100 of 250 bytes sent, the range is 100 to 249 of 250.
    connection_->setHeaderField("Content-Range", headers::contentRange(sentBytes, contentLength_ - 1, contentLength_));
  } else {
    // A whole-file upload carries no Content-Range: standard servers take
    // it for a partial write and keep the old tail of a longer file.
    connection_->setHeaderField("Content-Range", std::nullopt);
  }
  return true;
}

bool VQWDCmdUploadBase::connect() {
  if (!readyForStream()) return false;
  if (contentLength_ <= 0) return connection_->openStream();
  // With a part the offset stays 0 and the source is sent from its start, so the source must hold
  // just that part's bytes.
  std::int64_t offset = sentBytes > 0 && !part ? sentBytes : 0;
  if (requestBody) return connection_->openStreamWithRequestBodyData(requestBody->substr(static_cast<std::size_t>(offset)));
  // From offset 0 the file is streamed from disk, whereas a resume reads the remaining bytes into
  // memory first.
  if (offset == 0) return connection_->openStreamWithRequestBodyStream(std::filesystem::path(*filePath));
  // A resumed upload from a file: the rest of the file after the offset.
  std::ifstream file(*filePath, std::ios::binary);
  file.seekg(offset);
  std::string rest(std::istreambuf_iterator<char>(file), {});
  // Catches a file that could not be opened or positioned, instead of sending an empty rest.
  if (!file.eof() && file.fail()) return false;
  return connection_->openStreamWithRequestBodyData(std::move(rest));
}

// The dates must become request headers before the base execute runs, since makeRequest copies the
// list from there.
bool VQWDCmdPut::execute() {
  if (modifiedDate) setRequestHeader("X-OV-LastModified", TDCommonUtils::lastmodifiedDateStringFromDate(*modifiedDate));
  if (creationDate) setRequestHeader("X-OV-CreationDate", TDCommonUtils::lastmodifiedDateStringFromDate(*creationDate));
  return VQWDCmdUploadBase::execute();
}

VQWDCmdGetImpl::VQWDCmdGetImpl(std::string url, std::shared_ptr<VQHttpConnectInfo> info,
                               std::optional<std::string> key)
    : VQWDCmd(std::move(url), std::move(info)), encryptKey(std::move(key)) {}

bool VQWDCmdGetImpl::execute() {
  // Opened before anything is sent, so an unusable target fails without a request.
  if (localfile && !file_.open(*localfile, false)) {
    error = downloadTargetError(file_);
    return false;
  }
  return VQWDCmd::execute();
}

void VQWDCmdGetImpl::connectionHandleBytes(VQHttpConnection&, const char* bytes, std::size_t length) {
  auto status = streamStatus();
  // Bodies of other statuses are dropped, so an error page never ends up in the file or in
  // responseData. The sink goes before the local file, and the file before memory.
  if (status != 200 && status != 206) return;
  if (streamSink) {
    if (auto header = connection_ ? connection_->responseHeader() : std::nullopt) streamSink(*header, bytes, length);
  } else if (localfile) {
    file_.write(bytes, length);
  } else {
    responseData.append(bytes, length);
  }
}

void VQWDCmdGetImpl::connectionDidReceiveResponse(VQHttpConnection& connection, const ResponseHeader& header) {
  // Closed before failure() is asked, so the check covers the whole write. A failed write turns
  // even a successful answer into an error, with the response kept for the creator.
  file_.close();
  if (file_.failure()) {
    response_ = header;
    fail(downloadTargetError(file_));
    return;
  }
  VQWDCmd::connectionDidReceiveResponse(connection, header);
}

void VQWDCmdGetImpl::interruptedConnection(VQHttpConnection& connection) {
  file_.close();
  VQWDCmd::interruptedConnection(connection);
}

bool VQWDCmdGet::openFile(bool append) { return file_.open(localFile, append); }

bool VQWDCmdGet::execute() {
  // With bytes already present the file is opened for appending, to match the Range below;
  // otherwise it starts empty.
  if (!openFile(sentBytes > 0)) {
    error = downloadTargetError(file_);
    return false;
  }
  if (auto range = headers::range(sentBytes, -1)) setRequestHeader("Range", *range);
  return VQWDCmd::execute();
}

// A resumed download asked for the rest of the file; a server that ignores
// Range answers 200 with the whole file, which must replace what is there
// rather than follow it. Only 200 and 206 carry the file's bytes.
bool VQWDCmdGet::takeBody(long status) {
  if (status == 200 && sentBytes > 0) {
    // Reset before reopening, so that the next chunk of the same answer does not empty the file
    // again.
    sentBytes = 0;
    if (!openFile(false)) return false;
  }
  return status == 200 || status == 206;
}

void VQWDCmdGet::connectionHandleBytes(VQHttpConnection&, const char* bytes, std::size_t length) {
  if (takeBody(streamStatus())) file_.write(bytes, length);
}

void VQWDCmdGet::connectionDidReceiveResponse(VQHttpConnection& connection, const ResponseHeader& header) {
  takeBody(header.statusCode);  // an empty whole file still replaces the partial one
  file_.close();
  // Allowed once per command: a server that answers 416 to the whole-file request as well ends the
  // command instead of looping.
  if (header.statusCode == 416 && !restarted_) {
    // The resume offset is past the server's file: fetch it whole.
    restarted_ = true;
    sentBytes = 0;
    if (!openFile(false)) {
      fail(downloadTargetError(file_));
      return;
    }
    // connect does not run makeRequest again, so the old Range has to be taken off the connection
    // itself. The return below skips the handler, because the command ends with the second answer.
    connection.setHeaderField("Range", std::nullopt);
    if (!connect()) fail(commandError(kCommandRequestFailed));
    return;
  }
  if (file_.failure()) {
    response_ = header;
    fail(downloadTargetError(file_));
    return;
  }
  // Done after the close and only for a 2xx answer, so a failed download does not take over the
  // server's date.
  if (isSuccess(header.statusCode)) takeLastModified(localFile, header.fields);
  VQWDCmd::connectionDidReceiveResponse(connection, header);
}

// Closes the file and leaves what has arrived in place; nothing here deletes it.
void VQWDCmdGet::interruptedConnection(VQHttpConnection& connection) {
  file_.close();
  VQWDCmd::interruptedConnection(connection);
}

}  // namespace quarn::disk
