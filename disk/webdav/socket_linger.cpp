/*
 * Derives from a response how long its socket may idle, and separately keeps a process-wide
 * registry of callbacks that post runs. The registry is shared between threads under
 * registryMutex, which is released before the callbacks run, so a callback may itself call observe
 * or stopObserving.
 */
#include "disk/webdav/socket_linger.h"

#include "disk/webdav/text_helpers.h"
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <strings.h>

namespace quarn::disk {
namespace {

// Refuses empty text, signs and decimal points, so a value such as "-1" or "5.5" leaves the linger
// as it was.
bool allDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// A server's word on how long it keeps an idle socket is input: a longer
// linger than this holds a socket no request will want, and a huge one would
// not fit the timers' nanoseconds.
constexpr double kLongestLinger = 300.0;

std::mutex registryMutex;
// Shared ownership keeps a callback alive while post runs it, even if it is erased meanwhile. An
// observer removed after post took its copies is still called, so what it captures must stay valid
// until then.
std::map<SocketTakeOver::Token, std::shared_ptr<std::function<void()>>> observers;
SocketTakeOver::Token nextToken = 1;

}  // namespace

SocketLinger socketLingerFor(const HeaderFields& responseFields) {
  if (auto connection = TDCommonUtils::getObjectFromDictionary(responseFields, "Connection");
      connection && equalIgnoringASCIICase(trimWhiteSpace(*connection), "close"))
    return SocketLinger{true, 0.0};

  SocketLinger linger;
  auto keepAlive = TDCommonUtils::getObjectFromDictionary(responseFields, "Keep-Alive");
  if (!keepAlive) return linger;
  std::map<std::string, std::string, std::less<>> parts;
  std::string_view rest = *keepAlive;
  for (;;) {
    auto comma = rest.find(',');
    auto part = rest.substr(0, comma);
    auto equals = part.find('=');
    // A part without "=" is stored with an empty value, which allDigits later refuses. A repeated
    // name keeps its last value.
    if (equals == std::string_view::npos)
      parts[std::string(trimWhiteSpace(part))] = "";
    else
      parts[std::string(trimWhiteSpace(part.substr(0, equals)))] = std::string(trimWhiteSpace(part.substr(equals + 1)));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (auto timeout = parts.find("timeout"); timeout != parts.end() && allDigits(timeout->second)) {
    double value = std::strtod(timeout->second.c_str(), nullptr);
    // Stays below the server's timeout so that this side gives up the socket first: 15 gives 14, 1
    // gives 0.5, 0 gives 0, and 1000 is cut to 300.
    linger.seconds = std::min(value > 1 ? value - 1 : value * 0.5, kLongestLinger);
  }
  // With "max=0" the server takes no further request on this socket, which overrides the timeout
  // set above.
  if (auto max = parts.find("max"); max != parts.end() && allDigits(max->second) &&
                                    std::strtod(max->second.c_str(), nullptr) < 1)
    linger.seconds = 0;
  return linger;
}

SocketTakeOver::Token SocketTakeOver::observe(std::function<void()> observer) {
  std::lock_guard lock(registryMutex);
  Token token = nextToken++;
  observers.emplace(token, std::make_shared<std::function<void()>>(std::move(observer)));
  return token;
}

void SocketTakeOver::stopObserving(Token token) {
  std::lock_guard lock(registryMutex);
  observers.erase(token);
}

void SocketTakeOver::post() {
  std::vector<std::shared_ptr<std::function<void()>>> receivers;
  {
    std::lock_guard lock(registryMutex);
    for (auto& [token, observer] : observers) receivers.push_back(observer);
  }
  for (auto& receiver : receivers) (*receiver)();
}

}  // namespace quarn::disk
