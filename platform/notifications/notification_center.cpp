#include "platform/notifications/notification_center.h"

#include <algorithm>
#include <exception>

#include "platform/log/logger.h"

namespace quarn::notifications {

namespace {
const log::Logger& logger() {
  static const log::Logger instance("notifications", "center");
  return instance;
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
  std::lock_guard lock(mutex_);
  std::erase_if(registrations_, [token](const auto& registration) { return registration->token == token; });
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
  for (const auto& registration : matching) {
    {
      std::lock_guard lock(mutex_);
      if (std::find(registrations_.begin(), registrations_.end(), registration) == registrations_.end()) continue;
    }
    try {
      registration->observer(notification);
    } catch (const std::exception& error) {
      logger().error("An observer of %s threw: %s", notification.name, error.what());
    } catch (...) {
      logger().error("An observer of %s threw a non-standard exception", notification.name);
    }
  }
}

}  // namespace quarn::notifications
