#pragma once
// A minimal command for engine tests: runs one request on the calling
// thread's run loop, answers one challenge with the given credentials, and
// records what the delegate heard.

#include <memory>
#include <optional>
#include <string>

#include "disk/webdav/http_connection.h"

namespace quarn::disk::testing {

struct HttpExchange : VQHttpConnectionDelegate {
  std::shared_ptr<VQHttpConnection> connection;
  std::optional<HttpCredentials> credentials;
  std::optional<double> limit;
  std::string body;
  std::optional<ResponseHeader> response;
  std::optional<std::uint64_t> bytesSentAtResponse;
  int challenges = 0;
  bool failedChallenge = false;
  bool interrupted = false;
  bool failedToEstablish = false;
  bool done = false;

  explicit HttpExchange(std::shared_ptr<VQHttpConnectInfo> info) : connection(VQHttpConnection::create(info)) {
    connection->setDelegate(this);
  }
  ~HttpExchange() override { connection->setDelegate(nullptr); }

  // Opens the request; the caller runs the run loop.
  bool start(const std::string& url, const std::string& method, const HeaderFields& headers = {},
             std::optional<std::string> memoryBody = std::nullopt,
             VQHttpConnection::BodyStream bodyFile = std::nullopt) {
    if (!connection->makeRequestWithURL(url, method)) return false;
    for (auto& [name, value] : headers) connection->setHeaderField(name, value);
    return memoryBody ? connection->openStreamWithRequestBodyData(*memoryBody)
                      : connection->openStreamWithRequestBodyStream(bodyFile);
  }

  // Runs the run loop until the exchange is over (at most 30 s).
  bool finish() {
    runloop::RunLoop::current().runUntil([this] { return done; },
                                         quarn::time::uptimeClock().now() + std::chrono::seconds(30));
    return done;
  }

  // Opens and runs the run loop until the exchange is over (at most 30 s).
  bool run(const std::string& url, const std::string& method, const HeaderFields& headers = {},
           std::optional<std::string> memoryBody = std::nullopt,
           VQHttpConnection::BodyStream bodyFile = std::nullopt) {
    return start(url, method, headers, std::move(memoryBody), std::move(bodyFile)) && finish();
  }

  long status() const { return response ? response->statusCode : 0; }

  void connectionHandleBytes(VQHttpConnection&, const char* bytes, std::size_t count) override {
    body.append(bytes, count);
  }
  void connectionDidFailToEstablish(VQHttpConnection&) override {
    failedToEstablish = true;
    done = true;
  }
  void connectionDidReceiveResponse(VQHttpConnection& c, const ResponseHeader& header) override {
    response = header;
    bytesSentAtResponse = c.processedRequestBodyBytes();
    done = true;
  }
  void connectionDidReceiveAuthenticationChallenge(VQHttpConnection& c, const HttpAuthChallenge& challenge,
                                                   bool) override {
    ++challenges;
    body.clear();
    if (credentials && c.setAuthentication(challenge, *credentials) && c.openStream()) return;
    done = true;
  }
  void connectionDidFailToPassAuthenticationChallenge(VQHttpConnection& c,
                                                      const std::optional<HttpAuthChallenge>&) override {
    response = c.responseHeader();
    failedChallenge = true;
    done = true;
  }
  void interruptedConnection(VQHttpConnection&) override {
    interrupted = true;
    done = true;
  }
  std::optional<double> timeout() override { return limit; }
};

}  // namespace quarn::disk::testing
