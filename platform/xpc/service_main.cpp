/*
 * Runs an XPC service process from its inherited descriptor to its exit. The connection's end and
 * the closing of the last transaction can come in either order, so both update one shared state
 * under its mutex and then test the whole exit condition. The main loop parks a continuation in
 * that state, and whichever event completes the condition resumes it.
 */
#include "platform/xpc/service_main.h"

#include <charconv>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include <unistd.h>

#include "platform/runtime/continuation.h"
#include "platform/runtime/main.h"
#include "platform/system/environment.h"
#include "platform/xpc/connection_impl.h"
#include "platform/xpc/service_launcher.h"

namespace quarn::xpc {
namespace {

struct ServiceState {
  std::mutex mutex;
  long transactions = 0;
  bool connectionEnded = false;
  std::optional<runtime::Continuation<void>> idle;  // the main loop, waiting to end

  // The caller holds the mutex. Clearing idle after the resume keeps a later event from resuming
  // it twice.
  void resumeIfIdleLocked() {
    if (connectionEnded && transactions == 0 && idle) {
      idle->resume();
      idle.reset();
    }
  }
};

// Never freed, so transaction calls during process exit still find a live mutex.
ServiceState& state() {
  static ServiceState* instance = new ServiceState();
  return *instance;
}

}  // namespace

void transactionBegin() {
  std::lock_guard lock(state().mutex);
  ++state().transactions;
}

void transactionEnd() {
  std::lock_guard lock(state().mutex);
  // An unmatched end leaves the count at 0, since a negative count would keep the exit test from
  // passing.
  if (state().transactions > 0) --state().transactions;
  state().resumeIfIdleLocked();
}

long openTransactions() {
  std::lock_guard lock(state().mutex);
  return state().transactions;
}

void serviceMain(std::function<void(Connection)> connectionHandler) {
  auto value = quarn::system::environmentValue(serviceFdVariable);
  int fd = -1;
  if (!value || std::from_chars(value->data(), value->data() + value->size(), fd).ec != std::errc() || fd < 3) {
    std::fprintf(stderr, "xpc: this program is an XPC service; start it through a connection to its name\n");
    std::exit(78);
  }
  ::unsetenv(serviceFdVariable);
  Object peer = detail::ConnectionImpl::acceptPeer(system::UniqueFd::adopt(fd), "");
  detail::ConnectionImpl::of(peer)->setFinishedObserver([] {
    std::lock_guard lock(state().mutex);
    state().connectionEnded = true;
    state().resumeIfIdleLocked();
  });
  connectionHandler(Connection::from(peer));
  // Drops this function's own reference, which would otherwise last as long as the loop.
  peer = Object();
  // Serve the main queue (signal sources and other main-queue work of the
  // service) until the client is gone and no transaction is open.
  runtime::runMain([]() -> runtime::Async<int> {
    co_await runtime::withContinuation<void>([](runtime::Continuation<void> idle) {
      std::lock_guard lock(state().mutex);
      state().idle = std::move(idle);
      // The connection may have ended before the loop got here; without this test nothing would
      // resume it.
      state().resumeIfIdleLocked();
    });
    co_return 0;
  });
  // _exit runs no exit handlers and flushes no stdio buffers, hence the flush by hand.
  std::fflush(nullptr);
  ::_exit(0);
}

}  // namespace quarn::xpc
