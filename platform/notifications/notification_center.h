#pragma once
// In-process notifications by name: observers register for a name and,
// optionally, one sender; a post calls every matching observer synchronously
// on the posting thread, in the order they registered. The process has one
// default center that unrelated parts of a program share.
//
// An observer may add or remove observers (itself included) while it runs;
// an observer removed before a post reaches it is not called. An observer
// that throws is logged and the post goes on to the next one, so one faulty
// observer never keeps a notification from the others.

#include <any>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quarn::notifications {

using UserInfo = std::map<std::string, std::any, std::less<>>;

struct Notification {
  std::string name;
  const void* object = nullptr;  // the sender, compared by address only
  UserInfo userInfo;
};

class NotificationCenter {
public:
  using Observer = std::function<void(const Notification&)>;
  using Token = std::uint64_t;

  static NotificationCenter& defaultCenter();

  // `object` nullptr observes the name from any sender.
  Token addObserver(std::string name, const void* object, Observer observer);
  // Unknown or already removed tokens are ignored. Once it returns, the
  // observer is not running on any other thread (a call on this thread, an
  // observer removing itself, goes on), so its captures may be destroyed.
  void removeObserver(Token token);
  void post(std::string name, const void* object, UserInfo userInfo = {});

private:
  struct Registration {
    Token token = 0;
    std::string name;
    const void* object = nullptr;
    Observer observer;
    std::vector<std::thread::id> callers;  // threads inside `observer` now
  };

  std::mutex mutex_;
  std::condition_variable callFinished_;
  Token nextToken_ = 1;
  std::vector<std::shared_ptr<Registration>> registrations_;
};

}  // namespace quarn::notifications
