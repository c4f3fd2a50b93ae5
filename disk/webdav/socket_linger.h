#pragma once
// How long the socket of a finished response is kept for the next request,
// from the response's "Connection" and "Keep-Alive" fields (exact names).

#include "disk/webdav/common_utils.h"

namespace quarn::disk {

struct SocketLinger {
  bool closeAtOnce = false;  // "Connection: close": no linger at all
  double seconds = 5.0;      // 0: close without linger
};

// A linger is at most five minutes, whatever the server says.
SocketLinger socketLingerFor(const HeaderFields& responseFields);

// In-process notification "TamberSocketTakeOverNotification": every connection
// whose socket lingers closes it on receipt (a new stream took over, or a
// failure made pooled sockets suspect).
class SocketTakeOver {
public:
  static constexpr const char* kName = "TamberSocketTakeOverNotification";
  using Token = unsigned long long;
  static Token observe(std::function<void()> observer);
  static void stopObserving(Token token);
  // Delivers on the posting thread, outside any lock of the registry.
  static void post();
};

}  // namespace quarn::disk
