/*
 * Registrations sit in one vector under one mutex, and a post works through a snapshot of those
 * that match. Just before each call it looks the registration up again and notes its own thread in
 * `callers`; after the call it takes that entry out and signals `callFinished_`. removeObserver
 * erases the registration first, so that no new call can begin, then waits on those entries.
 * Observers run with the mutex released, which is what lets them call back into the center.
 */
#include "platform/notifications/notification_center.h"

#include <algorithm>
#include <exception>

#include "platform/log/logger.h"
#include "platform/log/named_logger.h"

namespace quarn::notifications {

namespace {
const log::Logger& logger() {
  return log::loggerFor<"notifications", "center">();
}
}  // namespace

NotificationCenter& NotificationCenter::defaultCenter() {
  static NotificationCenter* center = new NotificationCenter();  // outlives every static observer
  return *center;
}

NotificationCenter::Token NotificationCenter::addObserver(std::string name, const void* object, Observer observer) {
  std::lock_guard lock(mutex_);
  auto registration = std::make_shared<Registration>();
  registration->token = nextToken_++;
  registration->name = std::move(name);
  registration->object = object;
  registration->observer = std::move(observer);
  registrations_.push_back(registration);
  return registration->token;
}

void NotificationCenter::removeObserver(Token token) {
  std::unique_lock lock(mutex_);
  auto found = std::find_if(registrations_.begin(), registrations_.end(),
                            [token](const auto& registration) { return registration->token == token; });
  if (found == registrations_.end()) return;
  // Shares ownership past the erase, because the wait below still reads `callers`.
  std::shared_ptr<Registration> removed = *found;
  registrations_.erase(found);
  // Calls already under way on other threads finish before the caller may
  // free what the observer captured.
  const auto self = std::this_thread::get_id();
  // Entries of the calling thread do not count, or an observer removing itself would wait for its
  // own return. With callers {T1, T2} and T1 removing, only T2 is waited for.
  callFinished_.wait(lock, [&] {
    return std::all_of(removed->callers.begin(), removed->callers.end(), [&](auto id) { return id == self; });
  });
}

void NotificationCenter::post(std::string name, const void* object, UserInfo userInfo) {
  std::vector<std::shared_ptr<Registration>> matching;
  {
    std::lock_guard lock(mutex_);
    for (const auto& registration : registrations_) {
      if (registration->name == name && (registration->object == nullptr || registration->object == object)) {
        matching.push_back(registration);
      }
    }
  }
  const Notification notification{std::move(name), object, std::move(userInfo)};
  const auto self = std::this_thread::get_id();
  for (const auto& registration : matching) {
    {
      std::lock_guard lock(mutex_);
      if (std::find(registrations_.begin(), registrations_.end(), registration) == registrations_.end()) continue;
      registration->callers.push_back(self);
    }
    try {
      registration->observer(notification);
    } catch (const std::exception& error) {
      logger().error("An observer of %s threw: %s", notification.name, error.what());
    } catch (...) {
      logger().error("An observer of %s threw a non-standard exception", notification.name);
    }
    {
      std::lock_guard lock(mutex_);
      auto& callers = registration->callers;
      // Drops one entry, not all: an observer that posts its own name again has this thread listed
      // twice until the inner call returns.
      callers.erase(std::find(callers.begin(), callers.end(), self));
    }
    callFinished_.notify_all();
  }
}

}  // namespace quarn::notifications
