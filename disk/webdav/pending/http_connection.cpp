/*
 * Runs one HTTP request on a libcurl easy handle and reports the result to a delegate before the
 * open call returns. The three open methods feed perform, which sets the options, lets the
 * callbacks fill a Transfer on its stack, and then sorts the outcome into failure, authentication
 * challenge or answer. Body bytes are held back until the transfer ends, so the delegate does not
 * see those of a redirect or of a 401. The shared connect info carries the authentication state
 * from one connection to the next.
 */
#include "disk/webdav/pending/http_connection.h"

#include <curl/curl.h>

#include <cstdio>
#include <fstream>
#include <random>

#include <fmt/format.h>

namespace quarn::webdav {
namespace {

// Zero means no override, in which case the delegate's timeout applies.
std::atomic<int> timeoutOverride{0};

// State shared by the libcurl callbacks during one transfer. It lives on perform's stack and
// points into the connection, so it must not outlast the curl_easy_perform call.
struct Transfer {
  VQHttpConnection* self;
  VQHttpConnectionDelegate* delegate;
  std::optional<ResponseHeader>* response;
  std::string bodyHeld;  // held until the final status is known
  const std::string* body = nullptr;
  std::ifstream file;
  std::int64_t remaining = 0;
  std::size_t bodyOffset = 0;
  std::atomic<std::int64_t>* sent;
};

// libcurl passes one header line per call, without a terminator, status lines included.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  // One transfer can bring several responses, for example after a redirect or during
  // authentication. A new status line therefore starts a fresh header and drops the body held so
  // far, leaving the last response.
  if (line.rfind("HTTP/", 0) == 0) {
    ResponseHeader header;
    header.statusString = line;
    auto space = line.find(' ');
    // For "HTTP/1.1 207 Multi-Status" the number after the first space gives 207; a line without a
    // space gives 0.
    header.statusCode = space == std::string::npos ? 0 : std::atoi(line.c_str() + space + 1);
    *t->response = header;
    t->bodyHeld.clear();
  } else if (auto colon = line.find(':'); colon != std::string::npos && *t->response) {
    auto value = line.substr(colon + 1);
    auto first = value.find_first_not_of(" \t");
    (*t->response)->fields.emplace_back(line.substr(0, colon), first == std::string::npos ? "" : value.substr(first));
  }
  return size * count;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->bodyHeld.append(data, size * count);
  // Returning a count other than the one received would make libcurl abort the transfer.
  return size * count;
}

// Supplies upload bytes from memory or from the file range. A return of 0 tells libcurl that the
// body has ended.
std::size_t onRead(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t room = size * count;
  std::size_t n = 0;
  if (t->body) {
    n = std::min(room, t->body->size() - t->bodyOffset);
    std::memcpy(buffer, t->body->data() + t->bodyOffset, n);
    t->bodyOffset += n;
  } else if (t->remaining > 0) {
    t->file.read(buffer, static_cast<std::streamsize>(std::min<std::int64_t>(static_cast<std::int64_t>(room), t->remaining)));
    n = static_cast<std::size_t>(t->file.gcount());
    t->remaining -= static_cast<std::int64_t>(n);
  }
  *t->sent += static_cast<std::int64_t>(n);
  return n;
}

}  // namespace

void VQHttpConnection::setTimeoutOverrideForTesting(std::optional<int> seconds) { timeoutOverride = seconds.value_or(0); }

VQHttpConnection::VQHttpConnection(VQHttpConnectionDelegate* delegate, std::shared_ptr<VQHttpConnectInfo> info)
    : delegate_(delegate), info_(std::move(info)) {}

// Claims the connection for one request: once a non-empty URL is stored, further calls return
// false and change nothing.
bool VQHttpConnection::makeRequestWithURL(const std::string& url, const std::string& method) {
  if (!url_.empty()) return false;
  url_ = url;
  method_ = method;
  return true;
}

// Replaces any field of that name regardless of case. Passing nullopt just removes it, while an
// empty string sends the field without a value.
void VQHttpConnection::setHeaderField(const std::string& name, std::optional<std::string> value) {
  std::erase_if(headers_, [&](const auto& h) { return ::strcasecmp(h.first.c_str(), name.c_str()) == 0; });
  if (value) headers_.emplace_back(name, *value);
}

// Stores the credentials for the next open call. It also marks the challenge as answered, so
// another 401 is reported as a failure instead of a new challenge.
bool VQHttpConnection::setAuthentication(const std::string& username, const std::string& password, bool) {
  credentials_.emplace(username, password);
  authenticationRequired_ = true;
  return true;
}

bool VQHttpConnection::openStream() { return perform(nullptr, nullptr, 0, 0); }
bool VQHttpConnection::openStreamWithRequestBodyData(std::string body) {
  // The string must stay alive while perform reads through the raw pointer; as perform is
  // synchronous, this local is enough.
  auto held = std::make_shared<std::string>(std::move(body));
  return perform(held.get(), nullptr, 0, static_cast<std::int64_t>(held->size()));
}
bool VQHttpConnection::openStreamWithRequestBodyFile(const std::string& path, std::int64_t offset, std::int64_t length) {
  return perform(nullptr, &path, offset, length);
}
void VQHttpConnection::closeStream() { cancelled_ = true; }

// Returns false only when no curl handle could be made. Failed transfers and 401 answers return
// true, so callers must learn the outcome from the delegate or from error().
bool VQHttpConnection::perform(const std::string* body, const std::string* file, std::int64_t offset,
                               std::int64_t length) {
  CURL* curl = curl_easy_init();
  if (!curl) {
    error_ = DavError{std::string(kHttpErrorDomain), 4004, {}};
    delegate_->connectionDidFailToEstablish(*this);
    return false;
  }
  Transfer t{this, delegate_, &response_, {}, body, {}, 0, 0, &sent_};
  response_.reset();
  sent_ = 0;
  curl_slist* list = nullptr;
  for (const auto& [name, value] : headers_) {
    // libcurl's syntax for a header without a value is "Name;", because "Name:" would remove the
    // header instead.
    auto line = value.empty() ? name + ";" : name + ": " + value;
    list = curl_slist_append(list, line.c_str());
  }
  // An empty right-hand side suppresses headers libcurl would add by itself. Without Expect it
  // does not wait for a 100 Continue before sending a body.
  list = curl_slist_append(list, "Expect:");
  list = curl_slist_append(list, "Accept:");
  curl_easy_setopt(curl, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  // Keeps libcurl from using signals for its time-outs, which matters when transfers run on
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  // NOBODY is needed for HEAD: merely renaming the method would leave libcurl waiting for a body
  // that does not come.
  if (method_ == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method_.c_str());
  }
  if (body || file) {
    if (file) {
      t.file.open(*file, std::ios::binary);
      t.file.seekg(offset);
      t.remaining = length;
    }
    // UPLOAD implies PUT, but the custom method set above still decides the word that is sent.
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, &onRead);
    curl_easy_setopt(curl, CURLOPT_READDATA, &t);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(length));
  }
  // Credentials given to this connection win. Those in the shared info are used only once a scheme
  // has been recorded there, that is, after an earlier success.
  bool useCredentials = credentials_ || (info_->isUseAuthorization && info_->authenticationScheme);
  if (useCredentials) {
    auto user = credentials_ ? credentials_->first : info_->username;
    auto password = credentials_ ? credentials_->second : info_->password;
    curl_easy_setopt(curl, CURLOPT_USERNAME, user.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, password.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC | CURLAUTH_DIGEST);
  }
  int limit = timeoutOverride ? timeoutOverride.load() : delegate_->timeout();
  // Below one byte per second for limit seconds counts as a time-out, so a long transfer that
  // keeps moving is not cut off.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limit));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limit));
  CURLcode result = curl_easy_perform(curl);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  if (result != CURLE_OK) {
    if (result == CURLE_OPERATION_TIMEDOUT) {
      error_ = DavError{std::string(kHttpErrorDomain), 4006, {}};
    } else if (!error_) {
      error_ = DavError{std::string(kHttpErrorDomain), 4005, {}};
    }
    delegate_->interruptedConnection(*this);
    return true;
  }
  if (response_ && response_->statusCode == 401) {
    // The first 401 asks the delegate for credentials. After setAuthentication, or when
    // authorization is switched off, it clears the recorded scheme, so later connections stop
    // sending the shared credentials, and reports failure.
    if (!authenticationRequired_ && info_->isUseAuthorization) {
      delegate_->didReceiveAuthenticationChallenge(*this, false);
    } else {
      info_->authenticationScheme.reset();
      delegate_->didFailToPassAuthenticationChallenge(*this);
    }
    return true;
  }
  // Only the presence of the scheme is tested above; recording it lets later connections with this
  // info authenticate from the start.
  if (credentials_) info_->authenticationScheme = "Basic";
  // The body arrives as one block before didReceiveResponse, and an empty body causes no call.
  if (!t.bodyHeld.empty()) delegate_->handleBytes(*this, t.bodyHeld.data(), t.bodyHeld.size());
  if (response_) {
    delegate_->didReceiveResponse(*this, *response_);
  } else {
    error_ = DavError{std::string(kHttpErrorDomain), 4005, {}};
    delegate_->interruptedConnection(*this);
  }
  return true;
}

// Gives "30" plus 22 random letters and digits, 24 characters in all. The static makes it once per
// process, so it stays the same until the program restarts.
std::string deviceID() {
  static const std::string id = [] {
    std::random_device random;
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string text = "30";
    for (int i = 0; i < 22; ++i) text += alphabet[random() % alphabet.size()];
    return text;
  }();
  return id;
}

}  // namespace quarn::webdav
