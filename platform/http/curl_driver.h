#pragma once
// The calling thread's libcurl multi handle, served by its run loop: curl's
// sockets become run-loop sources and its time-outs run-loop timers.

#include <curl/curl.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "platform/runloop/run_loop.h"

namespace quarn::http {

class CurlDriver {
public:
  // Called with the transfer's result and its socket while that is still open (else -1).
  using Completion = std::function<void(CURLcode, curl_socket_t)>;

  static CurlDriver& forCurrentThread();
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
