#pragma once
// One HTTP/1.1 request and its response on the calling thread's run loop.
// Reports to its delegate, answers 401 and 407 through the delegate with one
// authenticated retry each, fails after an inactivity time-out, and keeps the
// socket of a finished response for a short linger so the next request can
// reuse it. Failures never throw: they set error() (domain "HTTPConnection")
// and reach the delegate.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "disk/webdav/disk_error.h"
#include "disk/webdav/http_auth.h"
#include "disk/webdav/http_connect_info.h"
#include "platform/http/http_stream.h"
#include "platform/runloop/run_loop.h"

namespace quarn::disk {

inline constexpr const char* kHTTPConnectionErrorDomain = "HTTPConnection";
enum HTTPConnectionError : long {
  kHTTPErrorCreateRequest = 4000,
  kHTTPErrorCredentials = 4001,
  kHTTPErrorOpenStream = 4002,
  kHTTPErrorCreateBodyStream = 4003,
  kHTTPErrorCreateStream = 4004,
  kHTTPErrorStream = 4005,
  kHTTPErrorTimeout = 4006,
};
// User info of error 4005 for certificate failures.
inline constexpr const char* kCertificateErrorKey = "CertificateError";
// The SHA-256 fingerprint of a refused server certificate, so that a caller
// whose user trusts it can pin exactly that certificate.
inline constexpr const char* kCertificateFingerprintKey = "CertificateFingerprint";

struct ResponseHeader {
  long statusCode = 0;
  std::string statusString;  // the whole status line
  HeaderFields fields;       // names as received
  bool fromProxyTunnel = false;  // the proxy's refusal of an https tunnel
  std::optional<std::string> field(std::string_view exactName) const;
};

struct HttpCredentials {
  std::string username;
  std::string password;
  bool isProxy = false;
};

class VQHttpConnection;

class VQHttpConnectionDelegate {
public:
  virtual ~VQHttpConnectionDelegate() = default;
  virtual void connectionHandleBytes(VQHttpConnection&, const char*, std::size_t) {}
  virtual void connectionDidBeginEstablishingConnection(VQHttpConnection&) {}
  virtual void connectionDidEstablish(VQHttpConnection&) {}  // never sent
  virtual void connectionDidFailToEstablish(VQHttpConnection&) {}
  virtual void connectionDidReceiveResponse(VQHttpConnection&, const ResponseHeader&) {}
  virtual void connectionDidReceiveAuthenticationChallenge(VQHttpConnection&, const HttpAuthChallenge&, bool) {}
  virtual void connectionDidFailToPassAuthenticationChallenge(VQHttpConnection&,
                                                              const std::optional<HttpAuthChallenge>&) {}
  virtual void interruptedConnection(VQHttpConnection&) {}
  // Inactivity limit in seconds; nullopt: 120 s.
  virtual std::optional<double> timeout() { return std::nullopt; }
};

class VQHttpConnection : public std::enable_shared_from_this<VQHttpConnection>, private http::StreamClient {
public:
  using BodyStream = std::optional<std::filesystem::path>;

  static std::shared_ptr<VQHttpConnection> create(std::shared_ptr<VQHttpConnectInfo> connectInfo);
  ~VQHttpConnection() override;

  void setDelegate(VQHttpConnectionDelegate* delegate) { delegate_ = delegate; }
  const std::shared_ptr<VQHttpConnectInfo>& connectInfo() const { return connectInfo_; }

  bool makeRequestWithURL(const std::string& url, const std::string& method);
  void setHeaderField(const std::string& name, const std::optional<std::string>& value);
  bool setAuthenticationUsername(const std::string& username, const std::string& password, const std::string& scheme,
                                 bool isProxy);
  bool setAuthentication(const std::optional<HttpAuthChallenge>& challenge, const HttpCredentials& credentials);

  bool openStream() { return openStreamWithRequestBodyStream(std::nullopt); }
  bool openStreamWithRequestBodyData(std::string body);
  bool openStreamWithRequestBodyStream(const BodyStream& bodyFile);

  void closeStream(bool linger, bool onError);
  void closeSocketDelay();

  std::optional<ResponseHeader> responseHeader();
  std::optional<std::uint64_t> processedRequestBodyBytes() const;  // any thread
  std::optional<http::StreamFailure> getRequestStreamError() const;
  void releaseRequest();

  const std::optional<DiskError>& error() const { return error_; }
  bool isOpen() const;
  bool isLingering() const;
  std::int64_t processedResponseBodyBytes() const { return processedResponseBodyBytes_; }
  // The linger the last response asked for (seconds; nullopt: closed at once).
  std::optional<double> lastLinger() const { return lastLinger_; }

  // How often inactivity is inspected (5 s); tests shorten it.
  void setInspectionInterval(quarn::time::Duration interval) { inspectionInterval_ = interval; }
  // The clock inactivity is measured on (the uptime clock). A test gives a
  // manual one, sets a long interval and inspects when it has moved it.
  void setClock(const quarn::time::Clock& clock) { clock_ = &clock; }
  // One inspection: an upload whose byte count grew counts as activity;
  // silence of the delegate's limit fails the request (error 4006).
  void onInspectTimeout();

private:
  explicit VQHttpConnection(std::shared_ptr<VQHttpConnectInfo> connectInfo);

  struct Request {
    std::string url;
    std::string method;
    HeaderFields headers;
    std::variant<std::monostate, std::string, http::FileBody> body;
    std::optional<std::string> authorization;
    std::optional<std::string> proxyAuthorization;
  };

  void streamBytes(const char* bytes, std::size_t count) override;
  void streamEnd() override;
  void streamError(const http::StreamFailure& failure) override;

  void handleEnd();
  void handleError();
  void onTimeout();
  void failToEstablish(long code);
  void setErrorOnce(DiskError error);
  http::StreamRequest streamRequest(const HttpConnectSettings& settings) const;
  void scheduleDelayedClose(double seconds);

  std::shared_ptr<VQHttpConnectInfo> connectInfo_;
  VQHttpConnectionDelegate* delegate_ = nullptr;
  std::optional<Request> request_;
  std::optional<DiskError> error_;
  std::optional<ResponseHeader> responseHeader_;
  bool authenticationRequired_ = false;
  bool proxyAuthenticationRequired_ = false;
  std::uint64_t preSize_ = 0;
  quarn::time::Instant lastActivity_;
  std::int64_t processedResponseBodyBytes_ = 0;
  std::optional<double> lastLinger_;
  std::optional<http::StreamFailure> streamFailure_;
  quarn::time::Duration inspectionInterval_ = std::chrono::seconds(5);
  const quarn::time::Clock* clock_ = &quarn::time::uptimeClock();

  std::shared_ptr<runloop::RunLoop> ownerLoop_;
  std::optional<runloop::RunLoop::TimerId> timeoutInspectTimer_;

  // Guarded: closed from other threads (delayed close, take-over) and polled
  // for progress.
  mutable std::mutex mutex_;
  std::unique_ptr<http::HttpStream> requestStream_;
  bool isOpen_ = false;
  std::shared_ptr<VQHttpConnection> containSelf_;
  std::optional<unsigned long long> takeOverToken_;
  std::uint64_t lingerGeneration_ = 0;
};

}  // namespace quarn::disk
