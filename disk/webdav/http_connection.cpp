/*
 * Runs one HTTP exchange: a request is built, credentials are added, and a stream is opened whose
 * callbacks bring bytes, an end or an error. makeRequestWithURL() has to come first, since opening
 * without a request fails. At the end of a response the stream is closed or left lingering before
 * the delegate hears of the outcome, so the delegate can open the next attempt on the same object.
 * The stream, its open flag and the linger state sit behind mutex_, because closes can come from
 * other threads; delegate calls are made without that lock.
 */
#include "disk/webdav/http_connection.h"

#include <strings.h>

#include "disk/webdav/socket_linger.h"
#include "disk/webdav/url_extension.h"
#include "platform/runloop/main_executor.h"

namespace quarn::disk {
namespace {

constexpr double kDefaultInactivityLimit = 120.0;

bool isHttpsURL(const std::string& url) { return url.size() >= 8 && strncasecmp(url.c_str(), "https://", 8) == 0; }

DiskError connectionError(long code) { return DiskError{kHTTPConnectionErrorDomain, code, {}}; }

// What proxy credentials answer: for an https URL the tunnel request
// ("CONNECT host:port"), else the request itself.
struct AuthTarget {
  std::string method;
  std::string url;
};

// An https request through a proxy is authenticated on its tunnel: for host h.example without a
// port this gives CONNECT and h.example:443. With a bracketed address a colon counts as a port
// separator only after the closing bracket, so [::1] gains :443 while [::1]:8443 stays as it is.
AuthTarget authTargetOf(const std::string& method, const std::string& url, bool isProxy) {
  if (!isProxy || !isHttpsURL(url)) return {method, url};
  constexpr std::size_t kAfterScheme = 8;  // "https://"
  auto end = url.find_first_of("/?#", kAfterScheme);
  auto authority = url.substr(kAfterScheme, end == std::string::npos ? std::string::npos : end - kAfterScheme);
  auto closing = authority.rfind(']');
  auto colon = authority.rfind(':');
  if (colon == std::string::npos || (closing != std::string::npos && colon < closing)) authority += ":443";
  return {"CONNECT", authority};
}

}  // namespace

std::optional<std::string> ResponseHeader::field(std::string_view exactName) const {
  return TDCommonUtils::getObjectFromDictionary(fields, exactName);
}

std::shared_ptr<VQHttpConnection> VQHttpConnection::create(std::shared_ptr<VQHttpConnectInfo> connectInfo) {
  return std::shared_ptr<VQHttpConnection>(new VQHttpConnection(std::move(connectInfo)));
}

VQHttpConnection::VQHttpConnection(std::shared_ptr<VQHttpConnectInfo> connectInfo)
    : connectInfo_(std::move(connectInfo)) {}

VQHttpConnection::~VQHttpConnection() {
  if (timeoutInspectTimer_ && ownerLoop_) ownerLoop_->cancelTimer(*timeoutInspectTimer_);
  if (takeOverToken_) SocketTakeOver::stopObserving(*takeOverToken_);
  requestStream_.reset();
}

bool VQHttpConnection::makeRequestWithURL(const std::string& url, const std::string& method) {
  // A request already held is kept and error_ stays untouched; releaseRequest() makes room for
  // another.
  if (request_) return false;
  if (url.empty() || method.empty() || (url.rfind("http://", 0) != 0 && !isHttpsURL(url))) {
    error_ = connectionError(kHTTPErrorCreateRequest);
    return false;
  }
  // What libcurl finds in a URL it sends, before any challenge and in the clear.
  request_ = Request{urlWithoutUserInfo(url), method, {}, {}, {}, {}};
  return true;
}

void VQHttpConnection::setHeaderField(const std::string& name, const std::optional<std::string>& value) {
  if (!request_) return;
  auto& headers = request_->headers;
  // Names match without regard to case. A null value removes the field, and the loop must end
  // there because erase() invalidates the iterator.
  for (auto it = headers.begin(); it != headers.end(); ++it) {
    if (strcasecmp(it->first.c_str(), name.c_str()) != 0) continue;
    if (value)
      it->second = *value;
    else
      headers.erase(it);
    return;
  }
  if (value) headers.emplace_back(name, *value);
}

// For a scheme other than Basic the passed name and password go unused: connectInfo_ answers from
// its own settings and its stored nonce count. Without a request the value stays empty and the
// call fails with 4001.
bool VQHttpConnection::setAuthenticationUsername(const std::string& username, const std::string& password,
                                                 const std::string& scheme, bool isProxy) {
  std::optional<std::string> value;
  if (request_) {
    auto target = authTargetOf(request_->method, request_->url, isProxy);
    if (strcasecmp(scheme.c_str(), "basic") == 0)
      value = authorizationValue(username, password, target.method, target.url, nullptr, true);
    else
      value = connectInfo_->preemptiveAuthorization(isProxy, target.method, target.url);
  }
  if (!value) {
    error_ = connectionError(kHTTPErrorCredentials);
    return false;
  }
  (isProxy ? request_->proxyAuthorization : request_->authorization) = std::move(value);
  return true;
}

bool VQHttpConnection::setAuthentication(const std::optional<HttpAuthChallenge>& challenge,
                                         const HttpCredentials& credentials) {
  if (!challenge) return false;
  std::optional<std::string> value;
  // The count starts at 0 for a new challenge; authorizationValue() advances it, and learnScheme()
  // stores the result so that later requests continue from there.
  DigestState digest{*challenge, 0};
  if (request_ && challenge->isSupported()) {
    auto target = authTargetOf(request_->method, request_->url, credentials.isProxy);
    value = authorizationValue(credentials.username, credentials.password, target.method, target.url, &digest,
                               challenge->isBasic());
  }
  if (!value) {
    error_ = connectionError(kHTTPErrorCredentials);
    return false;
  }
  (credentials.isProxy ? request_->proxyAuthorization : request_->authorization) = std::move(value);
  // Done after the value exists, so a scheme that could not be answered is not learnt. The flag
  // set next makes handleEnd() treat another challenge of the same kind as a failure.
  connectInfo_->learnScheme(*challenge, digest);
  (credentials.isProxy ? proxyAuthenticationRequired_ : authenticationRequired_) = true;
  return true;
}

bool VQHttpConnection::openStreamWithRequestBodyData(std::string body) {
  if (request_) request_->body = std::move(body);
  return openStreamWithRequestBodyStream(std::nullopt);
}

http::StreamRequest VQHttpConnection::streamRequest(const HttpConnectSettings& settings) const {
  http::StreamRequest stream;
  stream.method = request_->method;
  stream.url = request_->url;
  stream.headers = request_->headers;
  if (request_->authorization) stream.headers.emplace_back("Authorization", *request_->authorization);
  stream.body = request_->body;
  const bool https = isHttpsURL(request_->url);
  // The HTTPS proxy settings serve https URLs, the HTTP ones http URLs.
  if (settings.isUseProxy && !settings.proxyHost.empty() && settings.proxyPort != 0 &&
      settings.isUseProxyHTTPS == https) {
    stream.proxy = http::Proxy{settings.proxyHost, settings.proxyPort};
    stream.proxyAuthorization = request_->proxyAuthorization;
    // A NUL joins user and password, so a colon within either cannot be mistaken for the boundary.
    if (request_->proxyAuthorization)
      stream.proxyLogin = settings.proxyUsername + '\0' + settings.proxyPassword;
  }
  if (https) {
    stream.pinnedCertificates = settings.acceptedCertificates;
    stream.clientIdentity = settings.clientCertificates;
  }
  stream.followRedirects = true;
  return stream;
}

bool VQHttpConnection::openStreamWithRequestBodyStream(const BodyStream& bodyFile) {
  // Drops the previous attempt's results: a kept responseHeader_ would be returned again for the
  // new response, and a kept streamFailure_ would add its certificate details to a later error.
  responseHeader_.reset();
  streamFailure_.reset();
  if (delegate_) delegate_->connectionDidBeginEstablishingConnection(*this);
  if (!request_) {
    failToEstablish(kHTTPErrorCreateRequest);
    return false;
  }
  if (bodyFile) request_->body = http::FileBody{*bodyFile};

  // A copy, so no connectInfo_ lock is held when setAuthenticationUsername() goes back to it. An
  // authenticated retry passes here too: its header is built anew from the scheme just learnt.
  HttpConnectSettings settings = connectInfo_->settings();
  if (settings.isUseAuthorization && settings.authenticationScheme)
    setAuthenticationUsername(settings.username, settings.password, *settings.authenticationScheme, false);
  if (settings.isUseProxy && !settings.proxyHost.empty() && settings.proxyPort != 0 &&
      settings.isUseProxyAuthorization && settings.proxyAuthenticationScheme)
    setAuthenticationUsername(settings.proxyUsername, settings.proxyPassword, *settings.proxyAuthenticationScheme,
                              true);

  std::unique_ptr<http::HttpStream> stream;
  try {
    // Exceptions from the constructor become a return value. An earlier stream is still held at
    // this point and is not touched by the failure.
    stream = std::make_unique<http::HttpStream>(streamRequest(settings), static_cast<http::StreamClient&>(*this));
  } catch (const std::exception&) {
    failToEstablish(bodyFile ? kHTTPErrorCreateBodyStream : kHTTPErrorCreateStream);
    return false;
  }

  // The new stream is open: only now close what still lingers.
  bool heldEarlier;
  {
    std::lock_guard lock(mutex_);
    heldEarlier = requestStream_ != nullptr;
  }
  // Also raises lingerGeneration_, so a delayed close still waiting for the earlier response does
  // nothing when it fires.
  if (heldEarlier) closeSocketDelay();
  // Posted before the new stream is stored and with mutex_ free: observers run closeSocketDelay(),
  // which takes the lock and would drop whatever stream it finds.
  SocketTakeOver::post();
  {
    std::lock_guard lock(mutex_);
    requestStream_ = std::move(stream);
    isOpen_ = true;
  }
  ownerLoop_ = runloop::RunLoop::currentShared();
  if (!timeoutInspectTimer_) {
    // A weak reference keeps the repeating timer from holding the connection alive.
    std::weak_ptr<VQHttpConnection> weak = weak_from_this();
    timeoutInspectTimer_ = ownerLoop_->addTimer(inspectionInterval_, inspectionInterval_, [weak] {
      if (auto self = weak.lock()) self->onInspectTimeout();
    });
  }
  lastActivity_ = clock_->now();
  processedResponseBodyBytes_ = 0;
  return true;
}

void VQHttpConnection::failToEstablish(long code) {
  error_ = connectionError(code);
  if (delegate_) delegate_->connectionDidFailToEstablish(*this);
}

void VQHttpConnection::setErrorOnce(DiskError error) {
  if (!error_) error_ = std::move(error);
}

void VQHttpConnection::streamBytes(const char* bytes, std::size_t count) {
  if (count == 0) return;
  if (delegate_) delegate_->connectionHandleBytes(*this, bytes, count);
  processedResponseBodyBytes_ += static_cast<std::int64_t>(count);
  lastActivity_ = clock_->now();
}

void VQHttpConnection::streamEnd() {
  // Keep ourselves alive through the delegate's calls.
  auto self = shared_from_this();
  handleEnd();
}

void VQHttpConnection::streamError(const http::StreamFailure& failure) {
  auto self = shared_from_this();
  streamFailure_ = failure;
  handleError();
}

// Cached once a head with at least one field is there, which lets it be read after the stream is
// gone; handleEnd() therefore calls this before it closes. A head without fields counts as no
// response and ends as a stream error.
std::optional<ResponseHeader> VQHttpConnection::responseHeader() {
  if (responseHeader_) return responseHeader_;
  std::optional<http::ResponseHead> head;
  {
    std::lock_guard lock(mutex_);
    if (requestStream_) head = requestStream_->responseHead();
  }
  if (!head || head->fields.empty()) return std::nullopt;
  responseHeader_ = ResponseHeader{head->statusCode, head->statusLine, head->fields, head->fromProxyTunnel};
  return responseHeader_;
}

void VQHttpConnection::handleEnd() {
  auto header = responseHeader();
  if (header) {
    // Three outcomes: closeAtOnce drops the stream and leaves lastLinger_ null; 0 seconds drops it
    // but records 0; 5 seconds keeps the socket and schedules a close in 5 seconds. A negative
    // value would linger with no scheduled close, until a take-over or the next stream.
    SocketLinger linger = socketLingerFor(header->fields);
    if (linger.closeAtOnce) {
      lastLinger_.reset();
      closeStream(false, false);
    } else {
      lastLinger_ = linger.seconds;
      if (linger.seconds != 0) {
        {
          std::lock_guard lock(mutex_);
          if (requestStream_) requestStream_->keepSocketAlive();
        }
        closeStream(true, false);
      } else {
        closeStream(false, false);
      }
      if (linger.seconds > 0) scheduleDelayedClose(linger.seconds);
    }
    // A proxy that may not read an https exchange may not set its cookies either.
    if (!header->fromProxyTunnel) connectInfo_->setCookie(header->fields, request_->url);
  }

  const long status = header ? header->statusCode : 0;
  if (status == 401 || status == 407) {
    const bool isProxy = status == 407;
    // The refusal itself may have set cookies, so a retry of this request needs the current ones;
    // null removes an outdated header.
    setHeaderField("Cookie", connectInfo_->cookieValue(request_->url));
    auto challenge = parseChallenge(header->fields, isProxy);
    HttpConnectSettings settings = connectInfo_->settings();
    // Server and proxy have separate flags, so a 407 followed by a 401 can still have each
    // answered once.
    bool alreadyApplied = isProxy ? proxyAuthenticationRequired_ : authenticationRequired_;
    bool allowed = isProxy ? settings.isUseProxyAuthorization : settings.isUseAuthorization;
    if (challenge && !alreadyApplied && allowed) {
      if (delegate_) delegate_->connectionDidReceiveAuthenticationChallenge(*this, *challenge, isProxy);
      return;
    }
    connectInfo_->clearAuthenticationScheme();
    if (delegate_) delegate_->connectionDidFailToPassAuthenticationChallenge(*this, challenge);
    return;
  }

  // Any other answer keeps the learnt scheme: later requests carry the
  // credentials from the start instead of each being sent twice, Digest with
  // the server's nonce until a 401 brings a fresh (stale) one.
  if (header) {
    if (delegate_) delegate_->connectionDidReceiveResponse(*this, *header);
  } else {
    handleError();
  }
}

void VQHttpConnection::scheduleDelayedClose(double seconds) {
  std::uint64_t generation;
  {
    std::lock_guard lock(mutex_);
    // Example: scheduled at generation 3, a retry then closes the lingering stream and raises it
    // to 4, so the comparison fails and the new stream stays.
    generation = lingerGeneration_;
  }
  auto self = shared_from_this();
  // Only the linger it was scheduled for: a stream opened since then (an
  // authentication retry on this connection) must not be cut off.
  auto close = [self, generation] {
    bool same;
    {
      std::lock_guard lock(self->mutex_);
      same = self->lingerGeneration_ == generation && !self->isOpen_;
    }
    if (same) self->closeSocketDelay();
  };
  auto delay = std::chrono::duration_cast<quarn::time::Duration>(std::chrono::duration<double>(seconds));
  // The close waits on the main loop, or on this thread's loop without one;
  // should that loop's thread end first, the loop runs the close on the way
  // out, which also drops the self-reference that keeps a lingering
  // connection alive.
  auto loop = runloop::RunLoop::main();
  if (!loop) loop = runloop::RunLoop::currentShared();
  loop->afterOrAtEnd(delay, std::move(close));
}

void VQHttpConnection::handleError() {
  // Closing comes first and the delegate last, so an attempt the delegate opens in its callback is
  // not closed here.
  closeStream(false, true);
  DiskError error = connectionError(kHTTPErrorStream);
  if (streamFailure_) {
    switch (streamFailure_->certificate) {
      case http::CertificateProblem::serverUntrusted:
        error.userInfo[kCertificateErrorKey] = "ServerSelfCertificate";
        if (streamFailure_->rejectedCertificateSha256)
          error.userInfo[kCertificateFingerprintKey] = *streamFailure_->rejectedCertificateSha256;
        break;
      case http::CertificateProblem::clientCertificateNone:
        error.userInfo[kCertificateErrorKey] = "ClientCertificateNone";
        break;
      case http::CertificateProblem::clientCertificateInvalid:
        error.userInfo[kCertificateErrorKey] = "ClientCertificateInvalid";
        break;
      case http::CertificateProblem::none:
        break;
    }
  }
  setErrorOnce(std::move(error));
  if (delegate_) delegate_->interruptedConnection(*this);
}

void VQHttpConnection::onInspectTimeout() {
  if (!isOpen()) return;
  // Upload progress: with preSize_ at 1000 and 1500 bytes sent, activity is renewed and 1500
  // becomes the new mark; at the next inspection an unchanged 1500 lets idle time grow.
  if (auto sent = processedRequestBodyBytes(); sent && *sent > preSize_) {
    lastActivity_ = clock_->now();
    preSize_ = *sent;
  }
  double limit = kDefaultInactivityLimit;
  if (delegate_)
    if (auto requested = delegate_->timeout()) limit = *requested;
  auto idle = std::chrono::duration<double>(lastActivity_.durationUntil(clock_->now())).count();
  // Tested just when an inspection runs, so with the 5 s interval a 120 s limit can take about 125
  // s to strike.
  if (idle >= limit) onTimeout();
}

void VQHttpConnection::onTimeout() {
  // Covers a delegate that drops the last reference in its callback. The delegate is told while
  // the stream is still held, so processedRequestBodyBytes() can answer during the call.
  auto self = shared_from_this();
  error_ = connectionError(kHTTPErrorTimeout);
  if (delegate_) delegate_->interruptedConnection(*this);
  closeStream(false, true);
}

void VQHttpConnection::closeStream(bool linger, bool onError) {
  if (onError) {
    // A failure also asks lingering connections to give up their sockets. The post comes before
    // the lock because this connection's own observer would need it.
    SocketTakeOver::post();
    linger = false;
  }
  {
    std::lock_guard lock(mutex_);
    // Test and reset happen under one lock, so of two competing closes one goes on and the other
    // returns.
    if (!isOpen_) return;
    isOpen_ = false;
  }
  if (timeoutInspectTimer_ && ownerLoop_) ownerLoop_->cancelTimer(*timeoutInspectTimer_);
  timeoutInspectTimer_.reset();
  {
    std::lock_guard lock(mutex_);
    if (!requestStream_) return;
  }
  if (!linger) {
    closeSocketDelay();
    return;
  }
  std::weak_ptr<VQHttpConnection> weak = weak_from_this();
  auto token = SocketTakeOver::observe([weak] {
    if (auto self = weak.lock()) self->closeSocketDelay();
  });
  std::lock_guard lock(mutex_);
  if (takeOverToken_) SocketTakeOver::stopObserving(*takeOverToken_);
  takeOverToken_ = token;
  // While lingering the connection owns itself, so it outlives a caller that lets go of it;
  // closeSocketDelay() breaks this cycle.
  containSelf_ = shared_from_this();
}

void VQHttpConnection::closeSocketDelay() {
  std::unique_ptr<http::HttpStream> stream;
  std::shared_ptr<VQHttpConnection> self;
  std::optional<unsigned long long> token;
  std::shared_ptr<runloop::RunLoop> owner;
  {
    // Members are moved out under the lock and destroyed after it. A second call, say from the
    // delayed close after a take-over, finds them empty and just raises the generation again.
    std::lock_guard lock(mutex_);
    stream = std::move(requestStream_);
    token = takeOverToken_;
    takeOverToken_.reset();
    self = std::move(containSelf_);
    owner = ownerLoop_;
    ++lingerGeneration_;
  }
  if (token) SocketTakeOver::stopObserving(*token);
  if (stream) {
    stream.reset();
    // The pooled socket belongs to the thread that ran the request.
    if (owner) owner->post([] { http::closeIdleConnections(); });
  }
  // `self` is released last, outside the lock.
}

std::optional<std::uint64_t> VQHttpConnection::processedRequestBodyBytes() const {
  std::lock_guard lock(mutex_);
  // Null once no stream is held; a lingering one still answers.
  if (!requestStream_) return std::nullopt;
  return requestStream_->bytesSent();
}

std::optional<http::StreamFailure> VQHttpConnection::getRequestStreamError() const { return streamFailure_; }

void VQHttpConnection::releaseRequest() { request_.reset(); }

bool VQHttpConnection::isOpen() const {
  std::lock_guard lock(mutex_);
  return isOpen_;
}

bool VQHttpConnection::isLingering() const {
  std::lock_guard lock(mutex_);
  return containSelf_ != nullptr;
}

}  // namespace quarn::disk
