/*
 * Runs libcurl's multi-socket interface from the calling thread's run loop. Curl states through
 * onSocket and onTimer which sockets and time-out it waits for; the run loop's events go back
 * through act, which lets curl proceed and then hands finished transfers to their completions.
 * Drivers sit in a thread-local map keyed by pool and use no locks, so a driver's calls belong on
 * the thread that made it.
 */
#include "platform/http/curl_driver.h"

#include <poll.h>

#include <mutex>
#include <stdexcept>
#include <vector>

namespace quarn::http {
namespace {

thread_local std::map<std::string, std::unique_ptr<CurlDriver>> threadDrivers;

// A throw inside call_once leaves the flag unset, so the next driver constructed tries the
// initialisation again.
void initialiseCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("libcurl failed to initialise");
  });
}

}  // namespace

CurlDriver& CurlDriver::forCurrentThread(const std::string& pool) {
  auto& driver = threadDrivers[pool];
  if (!driver) driver.reset(new CurlDriver());
  return *driver;
}

void CurlDriver::closeIdleConnectionsOfCurrentThread() {
  for (auto& [pool, driver] : threadDrivers) driver->closeIdleConnections();
}

CurlDriver::CurlDriver() : loop_(runloop::RunLoop::currentShared()) { initialiseCurlOnce(); }

CurlDriver::~CurlDriver() {
  // Easy handles are detached before the multi handle is cleaned up, the order libcurl asks for.
  // Their completions are not called, and freeing them stays with whoever added them.
  for (auto& [easy, completion] : transfers_) curl_multi_remove_handle(multi_, easy);
  for (auto& [socket, id] : sources_) loop_->unwatch(id);
  if (timer_) loop_->cancelTimer(*timer_);
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
}

void CurlDriver::ensureMulti() {
  if (multi_ != nullptr) return;
  multi_ = curl_multi_init();
  if (multi_ == nullptr) throw std::runtime_error("libcurl could not create a multi handle");
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlDriver::onSocket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlDriver::onTimer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_NOTHING);
}

void CurlDriver::add(CURL* easy, Completion completion) {
  ensureMulti();
  // Adding makes curl ask for a time-out through onTimer, so the transfer starts when the run loop
  // fires that timer, not inside this call.
  transfers_[easy] = std::move(completion);
  if (CURLMcode code = curl_multi_add_handle(multi_, easy); code != CURLM_OK) {
    transfers_.erase(easy);
    throw std::runtime_error(std::string("libcurl refused the transfer: ") + curl_multi_strerror(code));
  }
}

void CurlDriver::remove(CURL* easy) {
  if (transfers_.erase(easy) != 0) curl_multi_remove_handle(multi_, easy);
}

void CurlDriver::closeIdleConnections() {
  // Cleaning up the multi handle closes its pooled connections; only possible
  // while no transfer runs.
  if (!transfers_.empty() || multi_ == nullptr) return;
  for (auto& [socket, id] : sources_) loop_->unwatch(id);
  // Emptied before the clean-up, so a socket removal that curl reports while closing connections
  // finds no entry to unwatch a second time.
  sources_.clear();
  if (timer_) loop_->cancelTimer(*timer_);
  timer_.reset();
  curl_multi_cleanup(multi_);
  multi_ = nullptr;
}

int CurlDriver::onSocket(CURL*, curl_socket_t socket, int what, void* self, void*) {
  auto* driver = static_cast<CurlDriver*>(self);
  auto found = driver->sources_.find(socket);
  if (what == CURL_POLL_REMOVE) {
    if (found != driver->sources_.end()) {
      driver->loop_->unwatch(found->second);
      driver->sources_.erase(found);
    }
    return 0;
  }
  short events = 0;
  if (what & CURL_POLL_IN) events |= POLLIN;
  if (what & CURL_POLL_OUT) events |= POLLOUT;
  if (found != driver->sources_.end()) {
    driver->loop_->updateWatch(found->second, events);
  } else {
    driver->sources_[socket] = driver->loop_->watch(socket, events, [driver, socket](short revents) {
      int action = 0;
      // A hang-up counts as readable, so that curl reads on and meets the end of the stream
      // itself.
      if (revents & (POLLIN | POLLHUP)) action |= CURL_CSELECT_IN;
      if (revents & POLLOUT) action |= CURL_CSELECT_OUT;
      if (revents & (POLLERR | POLLNVAL)) action |= CURL_CSELECT_ERR;
      driver->act(socket, action);
    });
  }
  return 0;
}

int CurlDriver::onTimer(CURLM*, long timeoutMs, void* self) {
  auto* driver = static_cast<CurlDriver*>(self);
  // Curl has one time-out per multi handle: each call replaces the last, and a negative value only
  // cancels.
  if (driver->timer_) driver->loop_->cancelTimer(*driver->timer_);
  driver->timer_.reset();
  if (timeoutMs < 0) return 0;
  driver->timer_ = driver->loop_->after(std::chrono::milliseconds(timeoutMs), [driver] {
    // Cleared before act, because curl may call onTimer from in there; clearing afterwards would
    // forget the timer just set.
    driver->timer_.reset();
    driver->act(CURL_SOCKET_TIMEOUT, 0);
  });
  return 0;
}

void CurlDriver::act(curl_socket_t socket, int events) {
  if (multi_ == nullptr) return;
  int running = 0;
  curl_multi_socket_action(multi_, socket, events, &running);
  finishCompleted();
}

void CurlDriver::finishCompleted() {
  // Collect first: a completion may add a new transfer or drop this one.
  std::vector<std::pair<CURL*, CURLcode>> done;
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &queued))
    if (message->msg == CURLMSG_DONE) done.emplace_back(message->easy_handle, message->data.result);
  for (auto& [easy, result] : done) {
    auto found = transfers_.find(easy);
    // An earlier completion in this loop may have removed this transfer, and its handle may be
    // gone, so it is not touched.
    if (found == transfers_.end()) continue;
    Completion completion = std::move(found->second);
    transfers_.erase(found);
    curl_socket_t socket = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK) socket = CURL_SOCKET_BAD;
    curl_multi_remove_handle(multi_, easy);
    completion(result, socket);
  }
}

}  // namespace quarn::http
