/*
 * Checks matching, order, removal during a post and exception handling, each on a center of its
 * own, so no registration carries over between tests. Observers write into locals, and because
 * post returns only after its last call, the assertions can read those at once.
 */
#include "platform/notifications/notification_center.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/log/logger.h"

namespace quarn::notifications {
namespace {

TEST(NotificationCenter, DeliversByNameAndSenderInRegistrationOrder) {
  NotificationCenter center;
  int sender = 0;
  int otherSender = 0;
  std::vector<std::string> seen;
  center.addObserver("A", nullptr, [&](const Notification& n) { seen.push_back("any:" + n.name); });
  center.addObserver("A", &sender, [&](const Notification& n) { seen.push_back("sender:" + n.name); });
  center.addObserver("B", nullptr, [&](const Notification& n) { seen.push_back("any:" + n.name); });

  // The first post reaches both observers of A, the second only the one without a sender; C has no
  // observer.
  center.post("A", &sender);
  center.post("A", &otherSender);
  center.post("C", &sender);
  EXPECT_EQ(seen, (std::vector<std::string>{"any:A", "sender:A", "any:A"}));
}

TEST(NotificationCenter, ObserverRemovedDuringAPostIsNotCalledAfterwards) {
  NotificationCenter center;
  std::vector<std::string> seen;
  NotificationCenter::Token second = 0;
  const auto first = center.addObserver("A", nullptr, [&](const Notification&) {
    seen.push_back("first");
    // `second` holds its real token by the time the post runs, though this lambda is created
    // before the assignment.
    center.removeObserver(second);
  });
  second = center.addObserver("A", nullptr, [&](const Notification&) { seen.push_back("second"); });
  center.post("A", nullptr);
  center.removeObserver(first);
  center.post("A", nullptr);
  EXPECT_EQ(seen, (std::vector<std::string>{"first"}));
}

TEST(NotificationCenter, ThrowingObserverIsLoggedAndTheOthersStillHearIt) {
  log::ScopedCapture capture;
  NotificationCenter center;
  bool heard = false;
  center.addObserver("A", nullptr, [](const Notification&) { throw std::runtime_error("observer broke"); });
  // A missing key or a type other than int would throw into post, which catches it, leaving
  // `heard` false.
  center.addObserver("A", nullptr, [&](const Notification& n) { heard = std::any_cast<int>(n.userInfo.at("k")) == 7; });
  center.post("A", nullptr, {{"k", 7}});
  EXPECT_TRUE(heard);
  EXPECT_TRUE(capture->contains("An observer of A threw: observer broke"));
}

}  // namespace
}  // namespace quarn::notifications
