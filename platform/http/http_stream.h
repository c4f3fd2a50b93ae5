#pragma once
// One HTTP/1.1 exchange on libcurl, driven by the calling thread's run loop.
//
// What the disk client needs of the platform's HTTP streams, and no more:
// header names reach the caller exactly as the server sent them; header fields
// with an empty value are sent as empty headers; no Content-Type or Expect is
// added; bodies come from memory or are streamed from a file with a counter of
// bytes sent; proxies; TLS verification done by OpenSSL with the host name
// always checked, except for certificates the caller pinned by their SHA-256
// fingerprint; client identities. Authentication is the caller's: the stream
// never answers a challenge itself. A proxy's refusal of an https tunnel is
// the response, like any other. Finished connections stay in the thread's
// pool for reuse by requests to the same server that pin the same
// certificates, present the same client identity and (through a tunnel) the
// same proxy login, until closeIdleConnections() or the thread ends.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quarn::http {

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

struct ClientIdentity {
  std::string certificatePem;            // leaf first, then any chain certificates
  std::string privateKeyPem;
};

struct Proxy {
  std::string host;
  long port = 0;
};

struct FileBody {
  std::filesystem::path path;
};

struct StreamRequest {
  std::string method = "GET";
  std::string url;
  HeaderFields headers;                         // sent in order; an empty value is sent as an empty header
  std::optional<std::string> proxyAuthorization;  // for the proxy only
  // Who the proxy lets through: an https tunnel opened for one proxy login
  // serves no other login, nor a request without one. Any text that tells
  // logins apart; only its digest is kept.
  std::string proxyLogin;
  std::variant<std::monostate, std::string, FileBody> body;
  std::optional<Proxy> proxy;
  std::set<std::string> pinnedCertificates;     // lower-case hex SHA-256 of accepted leaf certificates
  std::optional<ClientIdentity> clientIdentity;
  bool followRedirects = true;
};

struct ResponseHead {
  long statusCode = 0;
  std::string statusLine;  // "HTTP/1.1 200 OK"
  HeaderFields fields;     // names as received, in order
  bool fromProxyTunnel = false;  // the proxy refused the https tunnel: this is its answer, not the server's
};

enum class CertificateProblem { none, serverUntrusted, clientCertificateNone, clientCertificateInvalid };

struct StreamFailure {
  int curlCode = 0;
  std::string message;
  CertificateProblem certificate = CertificateProblem::none;
  std::optional<std::string> rejectedCertificateSha256;  // the server's leaf, when it was refused
};

class StreamClient {
public:
  virtual ~StreamClient() = default;
  // Response body bytes of the final response. Must not close the stream.
  virtual void streamBytes(const char* bytes, std::size_t count) = 0;
  // The exchange ended; the stream may be closed or reopened from here.
  virtual void streamEnd() = 0;
  virtual void streamError(const StreamFailure& failure) = 0;
};

class HttpStream {
public:
  // Starts the exchange on the calling thread's run loop; throws
  // std::runtime_error when the request cannot be set up.
  HttpStream(const StreamRequest& request, StreamClient& client);
  ~HttpStream();  // close()
  HttpStream(const HttpStream&) = delete;
  HttpStream& operator=(const HttpStream&) = delete;

  // Stops callbacks and releases the transfer. Any thread once the exchange
  // has ended; the owner thread while it runs.
  void close();

  std::optional<ResponseHead> responseHead() const;
  std::uint64_t bytesSent() const;  // thread-safe
  bool finished() const;
  // Sets SO_KEEPALIVE on the socket that carried the exchange, when it is still open.
  void keepSocketAlive();

  struct State;

private:
  std::shared_ptr<State> state_;
};

// Closes the pooled idle connections of the calling thread.
void closeIdleConnections();

}  // namespace quarn::http
