#include "platform/xpc/service_main.h"

#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include <unistd.h>

#include "platform/system/environment.h"
#include "platform/xpc/connection_impl.h"
#include "platform/xpc/service_launcher.h"

namespace quarn::xpc {
namespace {

struct ServiceState {
  std::mutex mutex;
  std::condition_variable changed;
  long transactions = 0;
  bool connectionEnded = false;
};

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
  if (state().transactions > 0) --state().transactions;
  state().changed.notify_all();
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
  Object peer = detail::ConnectionImpl::acceptPeer(UniqueFd::adopt(fd), "");
  detail::ConnectionImpl::of(peer)->setFinishedObserver([] {
    std::lock_guard lock(state().mutex);
    state().connectionEnded = true;
    state().changed.notify_all();
  });
  connectionHandler(Connection::from(peer));
  peer = Object();
  {
    std::unique_lock lock(state().mutex);
    state().changed.wait(lock, [] { return state().connectionEnded && state().transactions == 0; });
  }
  std::fflush(nullptr);
  ::_exit(0);
}

}  // namespace quarn::xpc
