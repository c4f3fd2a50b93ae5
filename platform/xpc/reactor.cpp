/*
 * One detached thread sleeps in epoll_wait and runs the callback of each watch reported ready.
 * add() files the callback in a map under a fresh token and hands epoll that token instead of the
 * descriptor, so an event still finds its own registration after a descriptor number has been
 * reused. One mutex guards the map; callbacks run outside it and may therefore call add() and
 * remove() themselves.
 */
#include "platform/xpc/reactor.h"

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <sys/epoll.h>

#include "platform/system/fatal.h"
#include "platform/xpc/unique_fd.h"

namespace quarn::xpc {

struct Reactor::State {
  UniqueFd epoll;
  std::mutex mutex;
  std::uint64_t nextToken = 1;
  std::map<std::uint64_t, std::pair<int, std::shared_ptr<std::function<void()>>>> watches;
};

Reactor& Reactor::shared() {
  static Reactor* instance = new Reactor();  // its thread runs until exit
  return *instance;
}

Reactor::Reactor() : state_(new State()) {
  state_->epoll = UniqueFd::adopt(::epoll_create1(EPOLL_CLOEXEC));
  if (!state_->epoll)
    quarn::system::fatalError("QNXPC/Reactor", 1, "Failed to create the event loop's epoll descriptor");
  std::thread([this] { run(); }).detach();
}

std::uint64_t Reactor::add(int fd, std::function<void()> onReadable) {
  std::lock_guard lock(state_->mutex);
  std::uint64_t token = state_->nextToken++;
  state_->watches.emplace(token, std::make_pair(fd, std::make_shared<std::function<void()>>(std::move(onReadable))));
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP;
  event.data.u64 = token;
  if (::epoll_ctl(state_->epoll.get(), EPOLL_CTL_ADD, fd, &event) != 0) {
    // The entry went in before the kernel was asked, so a refused descriptor must take it out
    // again.
    state_->watches.erase(token);
    throw std::system_error(errno, std::generic_category(), "epoll_ctl add");
  }
  return token;
}

void Reactor::remove(std::uint64_t token) {
  std::lock_guard lock(state_->mutex);
  auto it = state_->watches.find(token);
  if (it == state_->watches.end()) return;
  ::epoll_ctl(state_->epoll.get(), EPOLL_CTL_DEL, it->second.first, nullptr);
  state_->watches.erase(it);
}

void Reactor::run() {
  epoll_event events[64];
  for (;;) {
    int n = ::epoll_wait(state_->epoll.get(), events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      quarn::system::fatalError("QNXPC/Reactor", 2, "epoll_wait failed");
    }
    for (int i = 0; i < n; ++i) {
      std::shared_ptr<std::function<void()>> callback;
      {
        std::lock_guard lock(state_->mutex);
        auto it = state_->watches.find(events[i].data.u64);
        // An earlier callback of this batch, or another thread, may have removed the watch after
        // epoll_wait reported it.
        if (it == state_->watches.end()) continue;
        // The copied pointer keeps the function alive if remove() erases the entry while it runs.
        callback = it->second.second;
      }
      (*callback)();
    }
  }
}

}  // namespace quarn::xpc
