#pragma once
// A libcurl multi handle of the calling thread, served by its run loop: curl's
// sockets become run-loop sources and its time-outs run-loop timers. A thread
// has one per connection pool, since libcurl hands a finished connection to
// any later transfer to the same server, and what the connection's TLS
// handshake trusted (pinned certificates) or presented (a client identity)
// must not carry over to a transfer that would not have trusted or presented
// the same.

#include <curl/curl.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/runloop/run_loop.h"

namespace quarn::http {

class CurlDriver {
public:
  // Called with the transfer's result and its socket while that is still open (else -1).
  using Completion = std::function<void(CURLcode, curl_socket_t)>;

  // `pool` names the settings that a connection's reuse depends on.
  static CurlDriver& forCurrentThread(const std::string& pool);
  // Closes the idle connections of every pool of the calling thread.
  static void closeIdleConnectionsOfCurrentThread();
  ~CurlDriver();

  void add(CURL* easy, Completion completion);
  // Detaches a transfer; safe also after it completed.
  void remove(CURL* easy);
  void closeIdleConnections();
  runloop::RunLoop& loop() { return *loop_; }

private:
  CurlDriver();
  static int onSocket(CURL* easy, curl_socket_t socket, int what, void* self, void* socketData);
  static int onTimer(CURLM* multi, long timeoutMs, void* self);
  void act(curl_socket_t socket, int events);
  void finishCompleted();
  void ensureMulti();

  std::shared_ptr<runloop::RunLoop> loop_;
  CURLM* multi_ = nullptr;
  std::map<CURL*, Completion> transfers_;
  std::map<curl_socket_t, runloop::RunLoop::SourceId> sources_;
  std::optional<runloop::RunLoop::TimerId> timer_;
};

}  // namespace quarn::http
