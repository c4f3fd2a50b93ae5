/*
 * Runs the Python storage fake as a child process and controls it over loopback HTTP with a small
 * hand-written client. The setters post JSON to paths under /__fake/, and requests() fetches the
 * recorded traffic from there. Each control call opens its own connection and asks for it to be
 * closed, so the end of the stream marks the end of the answer. The child lives as long as the
 * input descriptor that this object holds.
 */
#include "tests/fake_storage/fake_storage_server.h"

#include <strings.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "tests/support/build_tree.h"
#include "tests/support/port_server.h"

namespace quarn::testing {
namespace {

std::runtime_error failure(std::string_view what) {
  return std::runtime_error(fmt::format("storage fake: {}: {}", what, std::strerror(errno)));
}

}  // namespace

FakeStorageServer::FakeStorageServer() {
  process::LaunchOptions options;
  options.executable = QUARN_PYTHON3;
  options.arguments = {quarn::testing::builtFile(QUARN_STORAGE_FAKE_SCRIPT)};
  // Hands back the process, the write end of its standard input and the port it chose. From here
  // on this object owns the descriptor and closes it in the destructor.
  auto server = launchPortServer(std::move(options), "storage fake");
  process_ = std::move(server.process);
  input_ = server.input;
  port_ = server.port;
}

FakeStorageServer::~FakeStorageServer() {
  // The order matters: closing the input is what tells the server to stop, so waiting first would
  // block for good.
  if (input_ >= 0) ::close(input_);
  if (process_) process_->waitBlocking();
}

std::string FakeStorageServer::url(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

std::string FakeStorageServer::control(std::string_view method, std::string_view path, std::string_view body) const {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw failure("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port_));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    throw failure("connect");
  }
  // Content-Length counts the bytes of the body and is sent as 0 for an empty one, so the server
  // knows where the request ends without waiting for more.
  std::string request = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: {}\r\n\r\n{}",
                                    method, path, body.size(), body);
  // send may accept only part of the data, so the loop continues from what has gone out.
  // MSG_NOSIGNAL turns a connection closed by the server into an error return instead of a SIGPIPE
  // that would end the test process.
  for (std::size_t sent = 0; sent < request.size();) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      ::close(fd);
      throw failure("send");
    }
    sent += static_cast<std::size_t>(n);
  }
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  auto split = answer.find("\r\n\r\n");
  // rfind with position 0 is a prefix test: any 2xx status passes, while "HTTP/1.1 404" throws
  // with the first 80 bytes of the answer. An answer without the blank line after its headers is
  // refused too.
  if (answer.rfind("HTTP/1.1 2", 0) != 0 || split == std::string::npos) {
    throw std::runtime_error(fmt::format("storage fake: control {} failed: {}", path, answer.substr(0, 80)));
  }
  // Skips the four bytes of the blank line. In "HTTP/1.1 200 OK\r\n\r\n[]" split is 15, so the
  // body starts at 19 and is "[]".
  return answer.substr(split + 4);
}

void FakeStorageServer::configure(const nlohmann::json& settings) { control("POST", "/__fake/config", settings.dump()); }
void FakeStorageServer::script(const nlohmann::json& answers) { control("POST", "/__fake/script", answers.dump()); }
void FakeStorageServer::seed(const nlohmann::json& tree) { control("POST", "/__fake/tree", tree.dump()); }
void FakeStorageServer::clearRequests() { control("POST", "/__fake/clear", ""); }

nlohmann::json FakeStorageServer::requests() const {
  return nlohmann::json::parse(control("GET", "/__fake/requests", ""));
}

// Fetches the full list and filters it here, keeping the recorded order. The method is compared
// exactly, letter case included.
nlohmann::json FakeStorageServer::requests(std::string_view method) const {
  nlohmann::json matching = nlohmann::json::array();
  for (const auto& request : requests()) {
    if (request["method"] == method) matching.push_back(request);
  }
  return matching;
}

// Headers are recorded as name and value pairs, so a name may occur more than once; the first
// match is returned.
std::optional<std::string> recordedHeader(const nlohmann::json& request, std::string_view name) {
  for (const auto& pair : request["headers"]) {
    if (::strcasecmp(pair[0].get<std::string>().c_str(), std::string(name).c_str()) == 0) return pair[1].get<std::string>();
  }
  return std::nullopt;
}

}  // namespace quarn::testing
