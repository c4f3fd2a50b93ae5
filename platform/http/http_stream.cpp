/*
 * Runs one HTTP request as a libcurl transfer and feeds the answer to a StreamClient. The
 * constructor sets the options, builds headers and body, chooses a connection pool and adds the
 * transfer to that pool's CurlDriver on the calling thread; the rest happens in callbacks from the
 * run loop. The response head gathers in the shared State, body bytes go straight to the client,
 * and the driver's completion finishes with streamEnd or streamError. The stream owns the State
 * while the completion holds it only weakly, so closing the stream ends delivery.
 */
#include "platform/http/http_stream.h"

#include <sys/socket.h>

#include <cctype>
#include <cstdio>
#include <mutex>
#include <stdexcept>

#include "platform/crypto/crypto.h"
#include "platform/encoding/hex.h"
#include "platform/http/curl_driver.h"
#include "platform/http/tls_verification.h"

namespace quarn::http {

// Curl keeps raw pointers into this object: the error buffer, the header lists, the memory body
// and the object itself as callback data. It must therefore stay at one address and live as long
// as the easy handle.
struct HttpStream::State {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  curl_slist* proxyHeaders = nullptr;
  StreamClient* client = nullptr;
  CurlDriver* driver = nullptr;
  std::string memoryBody;
  std::FILE* bodyFile = nullptr;
  // Atomic, like `finished`, because bytesSent() and finished() read them without taking
  // headMutex.
  std::atomic<std::uint64_t> sent{0};
  std::atomic<bool> finished{false};
  curl_socket_t socket = CURL_SOCKET_BAD;
  TlsContext tls;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  // Set when the client threw. failureOf prefers it to curl's own message, which would only tell
  // that a callback ended the transfer.
  std::optional<std::string> clientFailure;

  // Guards `head` and `headComplete`, which the header callback rewrites while responseHead() may
  // be copying.
  mutable std::mutex headMutex;
  ResponseHead head;
  bool headComplete = false;

  ~State() {
    // The easy handle goes first, since it still refers to the lists and the file released below.
    if (easy != nullptr) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
    curl_slist_free_all(proxyHeaders);
    if (bodyFile != nullptr) std::fclose(bodyFile);
  }
};

namespace {

using State = HttpStream::State;

// The casts keep bytes above 0x7F from becoming negative values, for which isspace is undefined.
std::string trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return std::string(text);
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Curl calls this once for each complete header line, line ending included. "HTTP/1.1 404 Not
// Found" starts a fresh head with status 404, "Retry-After: 5" adds the pair "Retry-After" and
// "5", and the blank line completes the head. Returning less than the full size would fail the
// transfer.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<State*>(user);
  std::string_view line(data, size * count);
  std::lock_guard lock(state->headMutex);
  if (line.substr(0, 5) == "HTTP/") {
    // A new response (after a redirect or an interim 1xx) replaces the last.
    state->head = ResponseHead{};
    state->headComplete = false;
    state->head.statusLine = trimmed(line);
    auto space = line.find(' ');
    if (space != std::string_view::npos) state->head.statusCode = std::strtol(line.data() + space + 1, nullptr, 10);
  } else if (trimmed(line).empty()) {
    // The blank line after an interim response such as 100 does not complete the head, as the
    // final response is still to come.
    if (state->head.statusCode >= 200) state->headComplete = true;
  } else if ((line.front() == ' ' || line.front() == '\t') && !state->head.fields.empty()) {
    // A line that starts with a space or tab continues the field before it: the value "a" followed
    // by a line holding a tab and "b" becomes "a b".
    auto& value = state->head.fields.back().second;
    value.push_back(' ');
    value += trimmed(line);
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    // Only the first colon splits the line, so a value may hold colons itself. Repeated names stay
    // separate entries in order of arrival.
    state->head.fields.emplace_back(std::string(line.substr(0, colon)), trimmed(line.substr(colon + 1)));
  }
  return size * count;
}

// A client that throws while handling an event must not unwind through
// libcurl: the transfer is aborted and ends as a stream error instead.
size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<State*>(user);
  // Without a client the bytes are dropped but reported as taken, since a smaller count would make
  // curl fail the transfer.
  if (state->client == nullptr) return size * count;
  try {
    state->client->streamBytes(data, size * count);
  } catch (const std::exception& error) {
    state->clientFailure = std::string("the response handler failed: ") + error.what();
    // Taking 0 bytes of a non-empty chunk makes curl end the transfer with a write error; the
    // completion then reports the text saved above.
    return 0;
  } catch (...) {
    state->clientFailure = "the response handler failed with an unknown exception";
    return 0;
  }
  return size * count;
}

size_t onReadBody(char* buffer, size_t size, size_t count, void* user) {
  auto* state = static_cast<State*>(user);
  size_t got = std::fread(buffer, 1, size * count, state->bodyFile);
  // Returning 0 means the end of the body to curl, so a read error has to be told apart or a
  // cut-off body would pass for a complete one.
  if (got == 0 && std::ferror(state->bodyFile)) return CURL_READFUNC_ABORT;
  return got;
}

// libcurl rewinds the body when a kept-alive socket turns out to be closed
// after the request began and it sends the request again on a fresh one.
int onSeekBody(void* user, curl_off_t offset, int origin) {
  auto* state = static_cast<State*>(user);
  if (origin != SEEK_SET || std::fseek(state->bodyFile, static_cast<long>(offset), SEEK_SET) != 0)
    return CURL_SEEKFUNC_CANTSEEK;
  return CURL_SEEKFUNC_OK;
}

// Runs only because the constructor sets CURLOPT_NOPROGRESS to 0. The last argument counts the
// body bytes uploaded so far; a non-zero return would abort the transfer.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
  static_cast<State*>(user)->sent.store(static_cast<std::uint64_t>(uploaded));
  return 0;
}

// Called while curl sets up a new TLS connection, before the handshake. A refusal by configureTls
// ends the transfer with CURLE_SSL_CERTPROBLEM, which failureOf reads as an invalid client
// certificate if an identity was given and no server certificate was rejected.
CURLcode onSslContext(CURL*, void* sslContext, void* user) {
  auto* state = static_cast<State*>(user);
  return configureTls(static_cast<SSL_CTX*>(sslContext), state->tls) ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
}

std::string urlHost(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  char* host = nullptr;
  if (curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
      curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK)
    return {};
  std::string text(host);
  curl_free(host);
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  return text;
}

bool isHttps(const std::string& url) { return url.size() >= 8 && equalIgnoringCase(url.substr(0, 8), "https://"); }

// When curl_slist_append fails it leaves the old list intact. The throw comes before the caller's
// assignment, so the State still holds that list and frees it.
curl_slist* append(curl_slist* list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list, line.c_str());
  if (grown == nullptr) throw std::runtime_error("out of memory building request headers");
  return grown;
}

template <class T>
void set(CURL* easy, CURLoption option, T value) {
  // curl_easy_setopt is variadic and converts nothing, so callers must pass exactly the type the
  // option expects: 1L or a curl_off_t, not a plain int.
  if (CURLcode code = curl_easy_setopt(easy, option, value); code != CURLE_OK)
    throw std::runtime_error(std::string("libcurl option refused: ") + curl_easy_strerror(code));
}

void buildHeaders(State& state, const StreamRequest& request) {
  bool hasContentType = false;
  bool hasConnection = false;
  for (auto& [name, value] : request.headers) {
    if (equalIgnoringCase(name, "Content-Type")) hasContentType = true;
    if (equalIgnoringCase(name, "Connection")) hasConnection = true;
    // "Name;" is how curl sends a header whose value is empty.
    state.headers = append(state.headers, value.empty() ? name + ";" : name + ": " + value);
  }
  // No defaults of our own making: no form Content-Type, no 100-continue wait.
  if (!hasContentType) state.headers = append(state.headers, "Content-Type:");
  // A name with a colon and no value tells curl to leave out the header it would otherwise add;
  // "Content-Type:" above works the same way.
  state.headers = append(state.headers, "Expect:");
  // Ask for persistent connections as the platform's streams do; servers then
  // tell how long they keep the socket (Keep-Alive), which sets our linger.
  if (!hasConnection) state.headers = append(state.headers, "Connection: keep-alive");
  // An https request travels inside a tunnel, so the credentials go only on the CONNECT and the
  // server never receives them. A plain http request is itself sent to the proxy and carries them
  // among its ordinary headers.
  if (request.proxyAuthorization) {
    std::string line = "Proxy-Authorization: " + *request.proxyAuthorization;
    if (isHttps(request.url))
      state.proxyHeaders = append(state.proxyHeaders, line);  // goes on the CONNECT
    else
      state.headers = append(state.headers, line);
  }
}

void configureBody(State& state, const StreamRequest& request) {
  CURL* easy = state.easy;
  // HEAD needs CURLOPT_NOBODY: with the method name alone curl would wait for the body that
  // Content-Length announces.
  const bool head = request.method == "HEAD";
  if (auto* memory = std::get_if<std::string>(&request.body)) {
    // CURLOPT_POSTFIELDS does not copy, so the bytes are kept in the State for as long as the
    // transfer may read them. The explicit size lets the body contain zero bytes, and the custom
    // method replaces the POST that this option implies.
    state.memoryBody = *memory;
    set(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(state.memoryBody.size()));
    set(easy, CURLOPT_POSTFIELDS, state.memoryBody.data());
    set(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (auto* file = std::get_if<FileBody>(&request.body)) {
    // The State owns the file from here on, so its destructor closes it even if a later option
    // throws.
    state.bodyFile = std::fopen(file->path.c_str(), "rb");
    if (state.bodyFile == nullptr) throw std::runtime_error("cannot open the request body file " + file->path.string());
    std::error_code error;
    auto size = std::filesystem::file_size(file->path, error);
    set(easy, CURLOPT_UPLOAD, 1L);
    // If the size cannot be read it stays unset, and curl sends the body in chunked encoding
    // instead.
    if (!error) set(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
    set(easy, CURLOPT_READFUNCTION, &onReadBody);
    set(easy, CURLOPT_READDATA, &state);
    set(easy, CURLOPT_SEEKFUNCTION, &onSeekBody);
    set(easy, CURLOPT_SEEKDATA, &state);
    set(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (head) {
    set(easy, CURLOPT_NOBODY, 1L);
  } else if (request.method == "GET") {
    set(easy, CURLOPT_HTTPGET, 1L);
  } else {
    set(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
}

StreamFailure failureOf(const State& state, CURLcode code) {
  StreamFailure failure;
  failure.curlCode = code;
  failure.message = state.clientFailure       ? *state.clientFailure
                    : state.errorBuffer[0] != '\0' ? state.errorBuffer
                                                  : curl_easy_strerror(code);
  // A rejection recorded during the handshake comes first, because it also tells which certificate
  // was refused; the result code alone only tells that verification failed.
  if (state.tls.rejectedCertificateSha256) {
    failure.certificate = CertificateProblem::serverUntrusted;
    failure.rejectedCertificateSha256 = state.tls.rejectedCertificateSha256;
  } else if (code == CURLE_PEER_FAILED_VERIFICATION) {
    failure.certificate = CertificateProblem::serverUntrusted;
  } else if (code == CURLE_SSL_CONNECT_ERROR || code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR ||
             code == CURLE_SSL_CERTPROBLEM) {
    // These codes do not name a certificate by themselves, so the handshake's facts decide. Under
    // TLS 1.3 a server may refuse the client's certificate only after the client considers the
    // handshake done, which is why send and receive errors count too. With neither an identity nor
    // a request for one, `certificate` keeps its default.
    if (state.tls.clientIdentity)
      failure.certificate = CertificateProblem::clientCertificateInvalid;
    else if (state.tls.serverRequestedClientCertificate)
      failure.certificate = CertificateProblem::clientCertificateNone;
  }
  return failure;
}

// Connections are reused only between requests that trust and present the
// same: libcurl matches server and proxy, not what our TLS set-up decided nor
// whom the proxy let through the tunnel.
std::string connectionPool(const StreamRequest& request) {
  // Plain http requests have no TLS state to keep apart, so they all share the pool with the empty
  // name.
  if (!isHttps(request.url)) return {};
  // With the fingerprints "aa" and "bb" the name becomes "pinned:aa:bb"; with none it stays
  // "pinned". Identity and proxy login enter as SHA-256 digests, so the map's keys hold neither a
  // private key nor a password in the clear. A new setting that affects whom a connection trusts
  // must be added here too.
  std::string pool = "pinned";
  for (const auto& fingerprint : request.pinnedCertificates) pool += ":" + fingerprint;
  if (request.clientIdentity)
    pool += "|identity:" + encoding::hex(crypto::sha256(request.clientIdentity->certificatePem + "\n" +
                                                      request.clientIdentity->privateKeyPem));
  if (request.proxy && !request.proxyLogin.empty())
    pool += "|proxy login:" + encoding::hex(crypto::sha256(request.proxyLogin));
  return pool;
}

// The proxy answered the tunnel request with a final status other than
// success: libcurl fails the transfer, yet that answer is the response.
bool tunnelRefused(State& state) {
  // Example: a proxy answers CONNECT with 407. The tunnel status is 407 and the last complete head
  // also has 407, so the completion calls streamEnd and the client reads the 407. An opened tunnel
  // gives 200, below 300, and a later failure stays an error.
  long tunnelStatus = 0;
  if (curl_easy_getinfo(state.easy, CURLINFO_HTTP_CONNECTCODE, &tunnelStatus) != CURLE_OK || tunnelStatus < 300)
    return false;
  std::lock_guard lock(state.headMutex);
  if (!state.headComplete || state.head.statusCode != tunnelStatus) return false;
  state.head.fromProxyTunnel = true;
  return true;
}

}  // namespace

// If anything here throws, the destructor does not run, but the State member is still destroyed
// and frees the handle, the lists and the file. The client is kept by address, so it must outlive
// the stream or the call to close().
HttpStream::HttpStream(const StreamRequest& request, StreamClient& client) : state_(std::make_shared<State>()) {
  State& state = *state_;
  state.easy = curl_easy_init();
  if (state.easy == nullptr) throw std::runtime_error("libcurl could not create a transfer");
  CURL* easy = state.easy;
  state.client = &client;
  set(easy, CURLOPT_URL, request.url.c_str());
  set(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(easy, CURLOPT_ERRORBUFFER, state.errorBuffer);
  set(easy, CURLOPT_NOSIGNAL, 1L);
  set(easy, CURLOPT_HEADERFUNCTION, &onHeader);
  set(easy, CURLOPT_HEADERDATA, &state);
  set(easy, CURLOPT_WRITEFUNCTION, &onBody);
  set(easy, CURLOPT_WRITEDATA, &state);
  set(easy, CURLOPT_NOPROGRESS, 0L);
  set(easy, CURLOPT_XFERINFOFUNCTION, &onProgress);
  set(easy, CURLOPT_XFERINFODATA, &state);
  set(easy, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
  set(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  set(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // The tunnel's answer reaches the header callback like any response: a
  // proxy's refusal of the tunnel (a 407 and its challenge) is then the answer
  // the caller reads, while a tunnel that opens is replaced by the server's.
  set(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 0L);

  buildHeaders(state, request);
  set(easy, CURLOPT_HTTPHEADER, state.headers);
  // Without the separate mode curl would send the ordinary request headers to the proxy on the
  // CONNECT as well.
  if (state.proxyHeaders != nullptr) {
    set(easy, CURLOPT_PROXYHEADER, state.proxyHeaders);
    set(easy, CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
  }
  configureBody(state, request);

  // Only the proxy the settings name; the environment's proxy variables do not apply.
  if (request.proxy)
    set(easy, CURLOPT_PROXY, ("http://" + request.proxy->host + ":" + std::to_string(request.proxy->port)).c_str());
  else
    set(easy, CURLOPT_PROXY, "");

  if (isHttps(request.url)) {
    // Filled in before the transfer is added, since onSslContext reads these values when the
    // connection is made.
    state.tls.host = urlHost(request.url);
    state.tls.pinnedCertificates = request.pinnedCertificates;
    state.tls.clientIdentity = request.clientIdentity;
    set(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    // The host name is checked by OpenSSL during chain verification (see tls_verification).
    set(easy, CURLOPT_SSL_VERIFYHOST, 0L);
    // Every new connection verifies its certificate: no resumed sessions.
    set(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    set(easy, CURLOPT_SSL_CTX_FUNCTION, &onSslContext);
    set(easy, CURLOPT_SSL_CTX_DATA, &state);
  }

  state.driver = &CurlDriver::forCurrentThread(connectionPool(request));
  std::weak_ptr<State> weak = state_;
  state.driver->add(easy, [weak](CURLcode result, curl_socket_t socket) {
    // The lock keeps the State alive until this function returns, even if the client destroys the
    // stream from within streamEnd or streamError.
    auto state = weak.lock();
    if (!state) return;
    // Set before the client is called, so that a close() from inside its handler does not try to
    // remove a transfer the driver has already let go.
    state->finished = true;
    state->socket = socket;
    StreamClient* client = state->client;
    if (client == nullptr) return;
    if (result != CURLE_OK && !tunnelRefused(*state)) {
      client->streamError(failureOf(*state, result));
      return;
    }
    try {
      client->streamEnd();
    } catch (const std::exception& error) {
      state->clientFailure = std::string("the response handler failed: ") + error.what();
      // Checked again because streamEnd may have closed the stream before it threw, and then no
      // error is delivered.
      if (state->client != nullptr) state->client->streamError(failureOf(*state, CURLE_ABORTED_BY_CALLBACK));
    }
  });
}

HttpStream::~HttpStream() { close(); }

void HttpStream::close() {
  if (!state_) return;
  // Cleared first: a completion that is running still holds the State, and the null pointer is how
  // it learns that the client must not be called again.
  state_->client = nullptr;
  // The transfer has to leave the driver before the State is released, because the State's
  // destructor cleans up the easy handle.
  if (!state_->finished && state_->driver != nullptr) state_->driver->remove(state_->easy);
  state_.reset();
}

std::optional<ResponseHead> HttpStream::responseHead() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->headMutex);
  // Status 0 means that no status line has been read yet. Otherwise the caller gets a copy made
  // under the lock, which may still lack fields if the head is only partly received.
  if (state_->head.statusCode == 0) return std::nullopt;
  return state_->head;
}

std::uint64_t HttpStream::bytesSent() const { return state_ ? state_->sent.load() : 0; }

bool HttpStream::finished() const { return state_ && state_->finished; }

// Has an effect only after the transfer has completed, as the completion is what stores the
// socket; before that it does nothing.
void HttpStream::keepSocketAlive() {
  if (!state_ || state_->socket == CURL_SOCKET_BAD) return;
  int on = 1;
  // Best effort: the socket may already be gone from the pool.
  ::setsockopt(state_->socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
}

// Reaches only the pools of the calling thread, and a pool with a transfer still registered keeps
// its connections.
void closeIdleConnections() { CurlDriver::closeIdleConnectionsOfCurrentThread(); }

}  // namespace quarn::http
