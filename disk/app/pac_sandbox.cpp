#include "disk/app/pac_sandbox.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "platform/http/http_stream.h"
#include "platform/process/process.h"
#include "platform/runloop/run_loop.h"
#include "platform/system/environment.h"

namespace quarn::disk {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kMaxScript = 1 << 20;
constexpr std::size_t kMaxAnswer = 64 * 1024;
constexpr auto kFetchTime = std::chrono::seconds(5);
constexpr auto kEvaluationTime = std::chrono::seconds(3);

std::string lowerScheme(const std::string& url) {
  auto colon = url.find(':');
  std::string scheme = colon == std::string::npos ? "" : url.substr(0, colon);
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme;
}

// ISO Latin-1 bytes as UTF-8 text.
std::string latin1ToUtf8(const std::string& bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      text += static_cast<char>(c);
    } else {
      text += static_cast<char>(0xC0 | (c >> 6));
      text += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return text;
}

std::optional<std::string> readLocalFile(const std::string& url) {
  // "file://" then an absolute path (an empty or "localhost" host).
  std::string path = url.substr(std::strlen("file://"));
  if (path.rfind("localhost/", 0) == 0) path = path.substr(std::strlen("localhost"));
  if (path.empty() || path.front() != '/') return std::nullopt;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[16384];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    if (text.size() > kMaxScript) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return text;
}

class Collector : public http::StreamClient {
public:
  void streamBytes(const char* bytes, std::size_t count) override {
    if (body.size() + count > kMaxScript) {
      tooLarge = true;
      return;
    }
    body.append(bytes, count);
  }
  void streamEnd() override { done = true; }
  void streamError(const http::StreamFailure&) override {
    failed = true;
    done = true;
  }
  std::string body;
  bool done = false;
  bool failed = false;
  bool tooLarge = false;
};

std::optional<std::string> download(const std::string& url) {
  http::StreamRequest request;
  request.url = url;
  Collector collector;
  try {
    http::HttpStream stream(request, collector);
    auto& loop = runloop::RunLoop::current();
    loop.runUntil([&] { return collector.done || collector.tooLarge; }, time::uptimeClock().now() + kFetchTime);
    auto head = stream.responseHead();
    stream.close();
    if (!collector.done || collector.failed || collector.tooLarge || !head || head->statusCode != 200)
      return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return collector.body;
}

bool writeAll(int fd, const std::string& data, std::chrono::steady_clock::time_point deadline) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = ::write(fd, data.data() + sent, data.size() - sent);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

fs::path SandboxedPac::program() {
  if (auto path = system::environmentValue("QUARN_TAMBERDISK_PAC"); path && !path->empty()) return *path;
  std::error_code error;
  auto self = fs::read_symlink("/proc/self/exe", error);
  return self.parent_path() / "tamberdisk-pac";
}

std::optional<std::string> SandboxedPac::fetch(const std::string& pacURL) {
  const std::string scheme = lowerScheme(pacURL);
  std::optional<std::string> bytes;
  if (scheme == "file")
    bytes = readLocalFile(pacURL);
  else if (scheme == "http" || scheme == "https")
    bytes = download(pacURL);
  if (!bytes) return std::nullopt;
  return latin1ToUtf8(*bytes);
}

std::optional<std::string> SandboxedPac::run(const std::string& script, const std::string& url) {
  process::LaunchOptions options;
  options.executable = program().string();
  options.standardInput = process::Stdio::pipe();
  options.standardOutput = process::Stdio::pipe();
  options.standardError = process::Stdio::null();
  options.environment = std::vector<std::string>{};
  std::shared_ptr<process::Process> child;
  try {
    child = process::Process::launch(std::move(options));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const auto deadline = std::chrono::steady_clock::now() + kEvaluationTime;
  int input = child->takePipe(process::StandardStream::input);
  int output = child->takePipe(process::StandardStream::output);
  ::fcntl(input, F_SETFL, O_NONBLOCK);
  // The URL on the first line, the script after it. A URL with a line break
  // would shift the script; it is no URL to ask about.
  bool ok = url.find_first_of("\r\n") == std::string::npos && writeAll(input, url + "\n" + script, deadline);
  ::close(input);
  std::string answer;
  while (ok) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ok = false;
      break;
    }
    pollfd p{output, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buffer[4096];
    ssize_t got = ::read(output, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(got));
    if (answer.size() > kMaxAnswer) ok = false;
  }
  ::close(output);
  if (!ok) child->sendSignal(SIGKILL);
  auto end = child->waitBlocking();
  if (!ok || !end.succeeded()) return std::nullopt;
  return answer;
}

std::optional<std::vector<ProxyEntry>> SandboxedPac::evaluate(const std::string& pacURL, const std::string& url) {
  auto script = fetch(pacURL);
  if (!script) return std::nullopt;
  auto answer = run(*script, url);
  if (!answer) return std::nullopt;
  return parsePacAnswer(*answer);
}

}  // namespace quarn::disk
