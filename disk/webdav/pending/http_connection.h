/*
 * Declares the connection, the account data it shares with others and the delegate that hears the
 * outcome. A caller sets the URL and method first, then headers and credentials, and finally calls
 * one open method. The delegate callbacks run inside that call, on the calling thread, and the
 * response and error stay readable afterwards.
 */
#pragma once
// Placeholder of the HTTP engine until the shared one lands: one request and
// its answer on libcurl, reported to a delegate, with one authenticated retry
// per challenge kind and an inactivity time-out. It completes synchronously
// inside the open call.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "disk/webdav/dav_error.h"
#include "disk/webdav/pending/common_utils.h"

namespace quarn::webdav {

// Account settings shared between connections through a shared_ptr. A connection also writes to
// it, and there is no lock here, so connections on different threads need outside coordination.
struct VQHttpConnectInfo {
  bool isUseAuthorization = false;
  std::string username;
  std::string password;
  // Set after a successful request with explicit credentials and cleared after a failed
  // authentication. While it is empty, the username and password above are not sent.
  std::optional<std::string> authenticationScheme;
  bool isUseProxy = false;
  bool isUseSystemProxy = false;
  bool isUseProxyAuthorization = false;
  std::string proxyUsername;
  std::string proxyPassword;
  std::optional<std::string> proxyAuthenticationScheme;
  bool validatesSecureCertificate = true;
  int servletLoginFlag = 0;
};

struct ResponseHeader {
  int statusCode = 0;
  std::string statusString;
  // Fields in order of arrival, duplicates included; names keep the case the server used.
  HeaderList fields;
};

inline constexpr std::string_view kHttpErrorDomain = "HTTPConnection";

class VQHttpConnection;

// An open call that gets a curl handle ends in one of didReceiveResponse, an authentication
// callback or interruptedConnection. handleBytes may come before didReceiveResponse.
class VQHttpConnectionDelegate {
public:
  virtual ~VQHttpConnectionDelegate() = default;
  // The bytes belong to the connection and are gone once the open call ends, so copy what has to
  // last.
  virtual void handleBytes(VQHttpConnection&, const char* bytes, std::size_t length) = 0;
  // Called for error statuses such as 404 or 500 too; only 401 goes to the authentication
  // callbacks.
  virtual void didReceiveResponse(VQHttpConnection&, const ResponseHeader&) = 0;
  virtual void didReceiveAuthenticationChallenge(VQHttpConnection&, bool isProxy) = 0;
  virtual void didFailToPassAuthenticationChallenge(VQHttpConnection&) = 0;
  virtual void connectionDidFailToEstablish(VQHttpConnection&) = 0;
  virtual void interruptedConnection(VQHttpConnection&) = 0;
  // Seconds of inactivity allowed; the same number also limits the connect phase.
  virtual int timeout() const { return 120; }
};

class VQHttpConnection {
public:
  VQHttpConnection(VQHttpConnectionDelegate* delegate, std::shared_ptr<VQHttpConnectInfo> info);

  bool makeRequestWithURL(const std::string& url, const std::string& method);
  void setHeaderField(const std::string& name, std::optional<std::string> value);
  bool setAuthentication(const std::string& username, const std::string& password, bool isProxy);
  bool openStream();
  bool openStreamWithRequestBodyData(std::string body);
  bool openStreamWithRequestBodyFile(const std::string& path, std::int64_t offset, std::int64_t length);
  void closeStream();
  const std::optional<ResponseHeader>& responseHeader() const { return response_; }
  // Atomic, so it can be polled from another thread during an upload. It restarts at 0 with each
  // open call.
  std::int64_t processedRequestBodyBytes() const { return sent_.load(); }
  const std::optional<DavError>& error() const { return error_; }
  const std::string& url() const { return url_; }
  const std::string& method() const { return method_; }

  // Tests shorten the inactivity limit instead of waiting for it.
  static void setTimeoutOverrideForTesting(std::optional<int> seconds);

private:
  bool perform(const std::string* body, const std::string* file, std::int64_t offset, std::int64_t length);

  // Not owned; it must outlive the open calls, which use it without a null check.
  VQHttpConnectionDelegate* delegate_;
  std::shared_ptr<VQHttpConnectInfo> info_;
  std::string url_;
  std::string method_;
  HeaderList headers_;
  std::optional<std::pair<std::string, std::string>> credentials_;
  // True once setAuthentication was called, which turns the next 401 into a final failure.
  bool authenticationRequired_ = false;
  std::optional<ResponseHeader> response_;
  std::optional<DavError> error_;
  std::atomic<std::int64_t> sent_{0};
  std::atomic<bool> cancelled_{false};
};

// The device identifier every request carries.
std::string deviceID();

}  // namespace quarn::webdav
